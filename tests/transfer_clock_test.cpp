// The stall and rate bounds of one transfer, judged on a clock the test moves by hand.
#include "platform/common/transfer_clock.hpp"

#include "platform/common/transfer_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vlto::platform {
namespace {

using Verdict = TransferClock::Verdict;
using std::chrono::seconds;

// The documented bounds, as numbers: the clock the engines use must keep these, whatever
// the constants say.
constexpr long kStallSeconds = 20;
constexpr long kRateWindowSeconds = 30;
constexpr std::uint64_t kRateFloorBytesPerSecond = 256;

const TransferClock::Time kStart{seconds(1000)};
constexpr std::uint64_t kWindowBytes =
    kRateFloorBytesPerSecond * static_cast<std::uint64_t>(kRateWindowSeconds);

TransferClock::Time At(double secondsFromStart) {
    return kStart + std::chrono::duration_cast<TransferClock::Duration>(
                        std::chrono::duration<double>(secondsFromStart));
}

TEST(TransferClock, SilenceFailsAfterTheStallBoundFromTheStartOrTheLastByte) {
    TransferClock clock;
    clock.Start(kStart);
    EXPECT_EQ(clock.Check(At(kStallSeconds - 0.001)), Verdict::kRunning);
    EXPECT_EQ(clock.Check(At(kStallSeconds)), Verdict::kStalled);

    TransferClock resumed;
    resumed.Start(kStart);
    resumed.Add(At(15), kWindowBytes);
    EXPECT_EQ(resumed.Check(At(15 + kStallSeconds - 0.001)), Verdict::kRunning);
    EXPECT_EQ(resumed.Check(At(15 + kStallSeconds)), Verdict::kStalled);
}

TEST(TransferClock, ADripThatNeverStallsFailsAtTheEndOfTheFirstWindow) {
    TransferClock clock;
    clock.Start(kStart);
    for (double t = 1; t < kRateWindowSeconds; t += 1) {
        clock.Add(At(t), 1);
        ASSERT_EQ(clock.Check(At(t)), Verdict::kRunning) << t;
    }
    EXPECT_EQ(clock.Check(At(kRateWindowSeconds)), Verdict::kTooSlow);
    // A failed transfer stays failed, whatever arrives afterwards.
    clock.Add(At(kRateWindowSeconds + 1), 1000000);
    EXPECT_EQ(clock.Check(At(kRateWindowSeconds + 1)), Verdict::kTooSlow);
}

TEST(TransferClock, EachWindowIsJudgedOnItsOwnBytes) {
    // Plenty in the first window does not carry an empty second one.
    TransferClock clock;
    clock.Start(kStart);
    clock.Add(At(1), 100 * kWindowBytes);
    for (double t = 2; t < 2 * kRateWindowSeconds; t += kStallSeconds / 2.0) {
        clock.Add(At(t), 1);
        ASSERT_EQ(clock.Check(At(t)), Verdict::kRunning) << t;
    }
    EXPECT_EQ(clock.Check(At(2 * kRateWindowSeconds)), Verdict::kTooSlow);
}

TEST(TransferClock, BytesAfterAWindowsEndCountForTheNextOne) {
    TransferClock clock;
    clock.Start(kStart);
    clock.Add(At(10), kWindowBytes - 1);
    // Arriving late, the missing byte cannot rescue the first window.
    clock.Add(At(kRateWindowSeconds + 0.5), 1);
    EXPECT_EQ(clock.Check(At(kRateWindowSeconds + 0.5)), Verdict::kTooSlow);
}

TEST(TransferClock, ASlowHonestTransferRunsThroughManyWindows) {
    // Exactly the floor, a second at a time, for ten windows.
    TransferClock clock;
    clock.Start(kStart);
    for (int t = 1; t <= 10 * kRateWindowSeconds; ++t) {
        clock.Add(At(t - 0.5), kRateFloorBytesPerSecond);
        ASSERT_EQ(clock.Check(At(t)), Verdict::kRunning) << t;
    }
}

TEST(TransferClock, AClockNotStartedStartsAtItsFirstLook) {
    TransferClock clock;
    EXPECT_FALSE(clock.started());
    EXPECT_EQ(clock.Check(At(500)), Verdict::kRunning);
    EXPECT_TRUE(clock.started());
    EXPECT_EQ(clock.Check(At(500 + kStallSeconds - 1)), Verdict::kRunning);
    EXPECT_EQ(clock.Check(At(500 + kStallSeconds)), Verdict::kStalled);
}

}  // namespace
}  // namespace vlto::platform
