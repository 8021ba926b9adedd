/*
 * Converts between three forms of a UTC time: 14 digits of text, the same digits held as one
 * number, and seconds since 1970. A stamp is taken apart by decimal division, and its date goes
 * through a count of days, so that DaysFromCivil and CivilFromDays carry both directions.
 * ParseUtcStamp is where a stamp is checked; the functions that take a stamp rely on that and
 * check nothing themselves.
 */
#include "update/utc_time.hpp"

#include "platform/platform.hpp"

#include <cstdio>

namespace vlto::update {

namespace {

constexpr std::uint64_t kLastStamp = 99991231235959ULL;

bool IsLeapYear(std::uint64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned DaysInMonth(std::uint64_t year, unsigned month) {
    // `month` must be 1 to 12, since it indexes the table unchecked.
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given date, and back (Howard Hinnant's civil algorithms,
// for dates from 1970 on).
std::uint64_t DaysFromCivil(std::uint64_t year, unsigned month, unsigned day) {
    // Years are counted from March here, which puts the leap day last: January and February belong
    // to the year before.
    year -= month <= 2;
    const std::uint64_t era = year / 400;
    const std::uint64_t yearOfEra = year - era * 400;
    const unsigned fromMarch = month > 2 ? month - 3 : month + 9;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0, 31, 61, 92 and
    // so on.
    const std::uint64_t dayOfYear = (153 * fromMarch + 2) / 5 + day - 1;
    const std::uint64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days. For 1970-01-01 the sum before the subtraction is 4 *
    // 146097 + 135080 = 719468, which gives day 0.
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(std::uint64_t days, std::uint64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::uint64_t era = days / 146097;
    const std::uint64_t dayOfEra = days - era * 146097;
    // The divisions take out the leap days so that 365 divides evenly. On an era's last day,
    // 146096, the final term keeps the result at 399 instead of 400.
    const std::uint64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::uint64_t shifted = (5 * dayOfYear + 2) / 153;
    day = static_cast<unsigned>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    month = static_cast<unsigned>(shifted < 10 ? shifted + 3 : shifted - 9);
    year = yearOfEra + era * 400 + (month <= 2);
}

}  // namespace

bool ParseUtcStamp(std::string_view digits, std::uint64_t& stamp) {
    if (digits.size() != 14) return false;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const std::uint64_t year = value / 10000000000ULL;
    const auto month = static_cast<unsigned>(value / 100000000ULL % 100);
    const auto day = static_cast<unsigned>(value / 1000000 % 100);
    const auto hour = static_cast<unsigned>(value / 10000 % 100);
    const auto minute = static_cast<unsigned>(value / 100 % 100);
    const auto second = static_cast<unsigned>(value % 100);
    // The month is tested before DaysInMonth uses it as an index. `stamp` is written only once all
    // fields have passed.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    stamp = value;
    return true;
}

std::uint64_t UtcStampFromUnixSeconds(std::uint64_t seconds) {
    if (seconds >= UnixSecondsFromUtcStamp(kLastStamp)) return kLastStamp;
    std::uint64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(seconds / 86400, year, month, day);
    const std::uint64_t inDay = seconds % 86400;
    // 90061 seconds are day 1 and 3661 seconds, which gives 19700102010101.
    return ((year * 100 + month) * 100 + day) * 1000000 + inDay / 3600 * 10000 +
           inDay % 3600 / 60 * 100 + inDay % 60;
}

std::uint64_t UnixSecondsFromUtcStamp(std::uint64_t stamp) {
    const std::uint64_t year = stamp / 10000000000ULL;
    const auto month = static_cast<unsigned>(stamp / 100000000ULL % 100);
    const auto day = static_cast<unsigned>(stamp / 1000000 % 100);
    return DaysFromCivil(year, month, day) * 86400 + stamp / 10000 % 100 * 3600 +
           stamp / 100 % 100 * 60 + stamp % 100;
}

std::string ShownUtcStamp(std::uint64_t stamp) {
    char text[32];
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02llu %02llu:%02llu:%02llu UTC",
                  static_cast<unsigned long long>(stamp / 10000000000ULL),
                  static_cast<unsigned long long>(stamp / 100000000ULL % 100),
                  static_cast<unsigned long long>(stamp / 1000000 % 100),
                  static_cast<unsigned long long>(stamp / 10000 % 100),
                  static_cast<unsigned long long>(stamp / 100 % 100),
                  static_cast<unsigned long long>(stamp % 100));
    return text;
}

std::uint64_t UtcNow() {
    std::int64_t seconds = 0;
    // A negative count must stop here: cast to unsigned it would be huge and come out as the last
    // stamp.
    if (platform::ReadClock(seconds) != 0 || seconds < 0) return 0;
    return UtcStampFromUnixSeconds(static_cast<std::uint64_t>(seconds));
}

}  // namespace vlto::update
