// The times roots and indexes carry: the stamp's calendar rules and its conversion from the
// system clock's seconds.

#include "update/utc_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vlto::update {
namespace {

struct Instant {
    std::uint64_t seconds;
    std::uint64_t stamp;
};

// Leap days, a century that is no leap year, the 32-bit rollover and the last second.
TEST(UtcTimeTest, SecondsAndStampsConvertBothWays) {
    const Instant instants[] = {
        {0, 19700101000000ULL},           {951868799, 20000229235959ULL},
        {4107542400, 21000301000000ULL},  {1797822900, 20261221031500ULL},
        {2147483648, 20380119031408ULL},  {253402300799, 99991231235959ULL},
    };
    for (const Instant& instant : instants) {
        EXPECT_EQ(UtcStampFromUnixSeconds(instant.seconds), instant.stamp) << instant.seconds;
        EXPECT_EQ(UnixSecondsFromUtcStamp(instant.stamp), instant.seconds) << instant.stamp;
    }
    // A clock beyond the year 9999 stays at its last second rather than wrapping around.
    EXPECT_EQ(UtcStampFromUnixSeconds(UINT64_MAX), 99991231235959ULL);
}

TEST(UtcTimeTest, OnlyTimesOfTheCalendarParse) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"20000229120000", true},   {"20240229000000", true},   {"99991231235959", true},
        {"19700101000000", true},   {"21000229000000", false},  {"20250229000000", false},
        {"20260431000000", false},  {"20261301000000", false},  {"20260001000000", false},
        {"20260100000000", false},  {"20260101240000", false},  {"20260101006000", false},
        {"20260101000060", false},  {"19691231235959", false},  {"2026010100000", false},
        {"202601010000000", false}, {"2026010100000a", false},  {"+2026010100000", false},
        {"", false},
    };
    for (const auto& row : cases) {
        std::uint64_t stamp = 0;
        EXPECT_EQ(ParseUtcStamp(row.text, stamp), row.valid) << row.text;
        if (row.valid) EXPECT_EQ(std::to_string(stamp), row.text);
    }
}

}  // namespace
}  // namespace vlto::update
