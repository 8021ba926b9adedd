// Times as roots and indexes write them: UTC as the 14 digits YYYYMMDDhhmmss, held as that
// decimal number, so that comparing two numbers compares the two times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vlto::update {

// A valid time of the proleptic Gregorian calendar, years 1970 to 9999: the month's own
// number of days, hours below 24, minutes and seconds below 60 (no leap second).
bool ParseUtcStamp(std::string_view digits, std::uint64_t& stamp);

// The stamp of a count of seconds since 1970-01-01 00:00:00 UTC; times beyond 9999 end
// at its last second, 99991231235959.
std::uint64_t UtcStampFromUnixSeconds(std::uint64_t seconds);
std::uint64_t UnixSecondsFromUtcStamp(std::uint64_t stamp);

// "2026-12-21 03:15:00 UTC", for people reading a report.
std::string ShownUtcStamp(std::uint64_t stamp);

// The time now by the system's clock (the platform's call table), as a stamp; 0 when the
// clock cannot be read, which is before every time a file can give.
std::uint64_t UtcNow();

}  // namespace vlto::update
