// The one policy both transfer engines follow, driven with a clock of the test's own: each
// case is what an engine would see, step by step, with what the policy must answer at each
// step. The bounds are the documented ones (256 bytes a second over 30 s windows, a 20 s
// stall, 10 redirects), written here as numbers, not taken from the constants they pin;
// each is met exactly at its edge and missed by one.
#include "platform/common/transfer_policy.hpp"

#include "platform/common/transfer_limits.hpp"
#include "support/named_cases.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vlto::platform {
namespace {

using Verdict = TransferPolicy::Verdict;
using Next = TransferPolicy::Next;
using namespace std::chrono_literals;

// The documented bounds.
constexpr std::uint64_t kFloorBytesPerWindow = 256 * 30;
constexpr auto kWindow = 30s;
constexpr auto kStall = 20s;
constexpr int kRedirects = 10;

// One thing an engine sees, at `at` from the start, and what the policy must answer.
struct Event {
    enum Kind { kAnswer, kBody, kTick, kEnd } kind;
    std::chrono::milliseconds at{0};
    int status = 0;
    std::int64_t announced = -1;  // -1: no length announced
    std::string location;
    std::size_t bytes = 0;
    // What the policy must answer: the next step for kAnswer, the bytes accepted for
    // kBody, the verdict after the event for every kind.
    Next next = Next::kReadBody;
    std::size_t accepted = 0;
    Verdict verdict = Verdict::kRunning;
};

Event Answer(int status, std::int64_t announced, std::string location, Next next,
             Verdict verdict = Verdict::kRunning) {
    Event e{Event::kAnswer};
    e.status = status;
    e.announced = announced;
    e.location = std::move(location);
    e.next = next;
    e.verdict = verdict;
    return e;
}
Event Ok(std::int64_t announced = -1) { return Answer(200, announced, "", Next::kReadBody); }
Event Body(std::chrono::milliseconds at, std::size_t bytes, std::size_t accepted,
           Verdict verdict = Verdict::kRunning) {
    Event e{Event::kBody, at};
    e.bytes = bytes;
    e.accepted = accepted;
    e.verdict = verdict;
    return e;
}
Event Body(std::chrono::milliseconds at, std::size_t bytes) { return Body(at, bytes, bytes); }
Event Tick(std::chrono::milliseconds at, Verdict verdict) {
    Event e{Event::kTick, at};
    e.verdict = verdict;
    return e;
}
Event End(std::chrono::milliseconds at, Verdict verdict) {
    Event e{Event::kEnd, at};
    e.verdict = verdict;
    return e;
}

struct PolicyCase {
    const char* name;
    std::uint64_t maxBytes;
    std::chrono::milliseconds wallTime;
    std::function<std::vector<Event>()> events;
};

VLTO_PRINTS_ITS_NAME(PolicyCase)

constexpr std::uint64_t kMax = 1000;
constexpr auto kNoWall = kNoWallTimeBound;

std::vector<Event> Redirects(int count, const std::string& to = "http://host/next") {
    std::vector<Event> events;
    for (int i = 0; i < count; ++i) events.push_back(Answer(302, -1, to, Next::kFollow));
    return events;
}

std::vector<Event> Then(std::vector<Event> first, const std::vector<Event>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// A body that keeps well above the floor and never stalls: the floor's worth of bytes
// every 10 s from 5 s on, up to `until`.
std::vector<Event> Steady(std::chrono::milliseconds until) {
    std::vector<Event> events{Ok()};
    for (auto at = std::chrono::milliseconds(5s); at < until; at += 10s)
        events.push_back(Body(at, kFloorBytesPerWindow));
    return events;
}

const PolicyCase kCases[] = {
    // The status rule: 2xx only.
    {"Status200IsTheBody", kMax, kNoWall, [] { return std::vector<Event>{Ok(), Body(1s, 10), End(2s, Verdict::kComplete)}; }},
    {"Status204IsTheBody", kMax, kNoWall, [] { return std::vector<Event>{Answer(204, 0, "", Next::kReadBody), End(1s, Verdict::kComplete)}; }},
    {"Status299IsTheBody", kMax, kNoWall, [] { return std::vector<Event>{Answer(299, -1, "", Next::kReadBody)}; }},
    {"Status300WithABodyIsRefused", kMax, kNoWall, [] { return std::vector<Event>{Answer(300, 10, "http://host/x", Next::kStop, Verdict::kRefusedStatus)}; }},
    {"Status304IsRefused", kMax, kNoWall, [] { return std::vector<Event>{Answer(304, -1, "", Next::kStop, Verdict::kRefusedStatus)}; }},
    {"Status404IsNotFound", kMax, kNoWall, [] { return std::vector<Event>{Answer(404, 5, "", Next::kStop, Verdict::kNotFound)}; }},
    {"Status410IsNotFound", kMax, kNoWall, [] { return std::vector<Event>{Answer(410, -1, "", Next::kStop, Verdict::kNotFound)}; }},
    {"Status400IsRefused", kMax, kNoWall, [] { return std::vector<Event>{Answer(400, -1, "", Next::kStop, Verdict::kRefusedStatus)}; }},
    {"Status500IsRefused", kMax, kNoWall, [] { return std::vector<Event>{Answer(500, -1, "", Next::kStop, Verdict::kRefusedStatus)}; }},
    // The redirect rule: 301, 302, 303, 307, 308 to http or https, at most ten in a row.
    {"EveryRedirectStatusIsFollowed", kMax, kNoWall, [] {
         std::vector<Event> events;
         for (int status : {301, 302, 303, 307, 308})
             events.push_back(Answer(status, -1, "https://host/next", Next::kFollow));
         events.push_back(Ok(3));
         events.push_back(Body(1s, 3));
         events.push_back(End(1s, Verdict::kComplete));
         return events;
     }},
    {"TenRedirectsAreFollowed", kMax, kNoWall, [] { return Then(Redirects(kRedirects), {Ok(2), Body(1s, 2), End(1s, Verdict::kComplete)}); }},
    {"TheEleventhRedirectFails", kMax, kNoWall, [] {
         return Then(Redirects(kRedirects), {Answer(302, -1, "http://host/next", Next::kStop, Verdict::kTooManyRedirects)});
     }},
    {"RedirectSchemeInAnyCase", kMax, kNoWall, [] { return std::vector<Event>{Answer(302, -1, "HTTPS://host/x", Next::kFollow), Answer(302, -1, "Http://host/x", Next::kFollow)}; }},
    {"RedirectToAFileUrlIsRefused", kMax, kNoWall, [] { return std::vector<Event>{Answer(302, -1, "file:///etc/passwd", Next::kStop, Verdict::kRedirectRefused)}; }},
    {"RedirectToFtpIsRefused", kMax, kNoWall, [] { return std::vector<Event>{Answer(301, -1, "ftp://host/a", Next::kStop, Verdict::kRedirectRefused)}; }},
    {"RedirectToAlmostHttpIsRefused", kMax, kNoWall, [] { return std::vector<Event>{Answer(307, -1, "http:/host/a", Next::kStop, Verdict::kRedirectRefused)}; }},
    {"RedirectWithoutLocationIsRefused", kMax, kNoWall, [] { return std::vector<Event>{Answer(302, -1, "", Next::kStop, Verdict::kRedirectRefused)}; }},
    // A redirect's own announced length is not the file's.
    {"RedirectsAnnouncedLengthIsNotJudged", kMax, kNoWall, [] {
         return std::vector<Event>{Answer(302, 1 << 30, "http://host/x", Next::kFollow), Ok(kMax), Body(1s, kMax), End(1s, Verdict::kComplete)};
     }},
    // The byte bound: announced, then arriving.
    {"AnnouncedExactlyTheBound", kMax, kNoWall, [] { return std::vector<Event>{Ok(kMax), Body(1s, kMax), End(1s, Verdict::kComplete)}; }},
    {"AnnouncedOneMoreIsRefusedBeforeTheBody", kMax, kNoWall, [] {
         return std::vector<Event>{Answer(200, kMax + 1, "", Next::kStop, Verdict::kTooLarge), Body(1s, 1, 0, Verdict::kTooLarge)};
     }},
    {"ArrivingExactlyTheBound", kMax, kNoWall, [] { return std::vector<Event>{Ok(), Body(1s, 400), Body(1s, 600), End(1s, Verdict::kComplete)}; }},
    {"ArrivingOneMoreKeepsTheBound", kMax, kNoWall, [] {
         return std::vector<Event>{Ok(), Body(1s, 400), Body(1s, 601, 600, Verdict::kTooLarge), End(1s, Verdict::kTooLarge)};
     }},
    {"OneLargePieceKeepsTheBound", kMax, kNoWall, [] { return std::vector<Event>{Ok(), Body(1s, 5000, kMax, Verdict::kTooLarge)}; }},
    {"ZeroBoundEmptyBody", 0, kNoWall, [] { return std::vector<Event>{Ok(0), End(1s, Verdict::kComplete)}; }},
    {"ZeroBoundOneByte", 0, kNoWall, [] { return std::vector<Event>{Ok(), Body(1s, 1, 0, Verdict::kTooLarge)}; }},
    {"ZeroBoundAnnouncedOne", 0, kNoWall, [] { return std::vector<Event>{Answer(200, 1, "", Next::kStop, Verdict::kTooLarge)}; }},
    {"UnboundedTakesAnything", kUnboundedDownload, kNoWall, [] { return std::vector<Event>{Ok(std::int64_t{1} << 40), Body(1s, 1 << 20)}; }},
    // The announced length, against what arrived.
    {"CutShortOfTheAnnouncedLength", kMax, kNoWall, [] { return std::vector<Event>{Ok(10), Body(1s, 9), End(1s, Verdict::kCutShort)}; }},
    {"EmptyBodyOfAnnouncedLength", kMax, kNoWall, [] { return std::vector<Event>{Ok(1), End(1s, Verdict::kCutShort)}; }},
    {"NoLengthEndsWhenItEnds", kMax, kNoWall, [] { return std::vector<Event>{Ok(), Body(1s, 9), End(1s, Verdict::kComplete)}; }},
    // The stall: 20 s without a byte, from the start or from the last byte.
    {"StallFromTheStart", kMax, kNoWall, [] {
         return std::vector<Event>{Tick(19999ms, Verdict::kRunning), Tick(20s, Verdict::kStalled)};
     }},
    {"StallAfterTheLastByte", 100000, kNoWall, [] {
         return std::vector<Event>{Ok(), Body(10s, kFloorBytesPerWindow), Tick(29999ms, Verdict::kRunning),
                                   Tick(30s, Verdict::kStalled)};
     }},
    {"AStallFailsTheEndToo", 100000, kNoWall, [] { return std::vector<Event>{Ok(), Body(1s, 5), End(21s, Verdict::kStalled)}; }},
    // The rate floor: each 30 s window from the start must bring 256 × 30 bytes.
    {"FloorMetExactly", 100000, kNoWall, [] {
         return std::vector<Event>{Ok(), Body(5s, 3840), Body(20s, 3840), Tick(30s, Verdict::kRunning),
                                   Body(35s, 3840), Body(50s, 3840), Tick(60s, Verdict::kRunning)};
     }},
    {"OneByteBelowTheFloor", 100000, kNoWall, [] {
         return std::vector<Event>{Ok(), Body(5s, 3840), Body(20s, 3839), Tick(29999ms, Verdict::kRunning),
                                   Tick(30s, Verdict::kTooSlow)};
     }},
    // A fast first window does not carry the second.
    {"EachWindowCountsFromZero", 100000, kNoWall, [] {
         return std::vector<Event>{Ok(), Body(5s, 3 * kFloorBytesPerWindow), Body(35s, 3839), Body(50s, 3840),
                                   Tick(59999ms, Verdict::kRunning), Tick(60s, Verdict::kTooSlow)};
     }},
    // A byte now and then resets the stall, never the floor.
    {"DripBelowTheFloor", 100000, kNoWall, [] {
         std::vector<Event> events{Ok()};
         for (int s = 1; s < 30; ++s) events.push_back(Body(std::chrono::seconds(s), 2));
         events.push_back(Tick(30s, Verdict::kTooSlow));
         return events;
     }},
    // The wall-time bound, over the whole transfer and its redirects.
    {"WallTimeEdge", kUnboundedDownload, 60s, [] {
         return Then(Steady(60s), {Tick(59999ms, Verdict::kRunning), Tick(60s, Verdict::kOutOfTime),
                                   Body(61s, 5, 0, Verdict::kOutOfTime)});
     }},
    {"WallTimeCountsRedirects", kMax, 3s, [] {
         return std::vector<Event>{Answer(302, -1, "http://h/x", Next::kFollow), Tick(2s, Verdict::kRunning), Ok(5),
                                   Body(2500ms, 4), End(3s, Verdict::kOutOfTime)};
     }},
    {"NoWallTimeBound", kUnboundedDownload, kNoWall, [] { return Then(Steady(3600s), {Tick(3600s, Verdict::kRunning)}); }},
    // Once failed, a transfer stays failed whatever comes after.
    {"AFailureStays", kMax, kNoWall, [] {
         return std::vector<Event>{Answer(500, -1, "", Next::kStop, Verdict::kRefusedStatus),
                                   Answer(200, 5, "", Next::kStop, Verdict::kRefusedStatus),
                                   Body(1s, 5, 0, Verdict::kRefusedStatus), End(1s, Verdict::kRefusedStatus)};
     }},
};

class TransferPolicyTable : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(TransferPolicyTable, AnswersEachStepAsTheRulesSay) {
    const PolicyCase& c = GetParam();
    TransferPolicy policy(TransferPolicy::Standard(c.maxBytes, c.wallTime));
    const TransferPolicy::Time start{std::chrono::hours(1000)};
    policy.Start(start);
    int step = 0;
    for (const Event& e : c.events()) {
        SCOPED_TRACE("step " + std::to_string(step++));
        const TransferPolicy::Time now = start + e.at;
        switch (e.kind) {
            case Event::kAnswer: {
                const std::uint64_t announced = static_cast<std::uint64_t>(e.announced);
                EXPECT_EQ(policy.Answer(e.status, e.announced >= 0 ? &announced : nullptr, e.location),
                          e.next);
                break;
            }
            case Event::kBody: EXPECT_EQ(policy.Body(now, e.bytes), e.accepted); break;
            case Event::kTick: policy.Tick(now); break;
            case Event::kEnd: policy.End(now); break;
        }
        EXPECT_EQ(policy.verdict(), e.verdict);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferPolicyTable, ::testing::ValuesIn(kCases), test::CaseName());

// A transfer that waits for a connection is not started: its bounds count from its first
// tick, however late that comes.
TEST(TransferPolicy, BoundsCountFromTheFirstTickWithoutStart) {
    TransferPolicy policy(TransferPolicy::Standard(kMax, 5s));
    const TransferPolicy::Time late{std::chrono::hours(5)};
    EXPECT_EQ(policy.Tick(late), Verdict::kRunning);
    EXPECT_EQ(policy.Tick(late + 4999ms), Verdict::kRunning);
    EXPECT_EQ(policy.Tick(late + 5s), Verdict::kOutOfTime);
}

// An engine whose reads block waits no longer than the policy would let the transfer run.
TEST(TransferPolicy, LongestWaitIsTheStallOrWhatIsLeftOfTheWallTime) {
    const TransferPolicy::Time start{std::chrono::hours(1)};
    TransferPolicy unbounded(TransferPolicy::Standard(kMax, kNoWallTimeBound));
    unbounded.Start(start);
    EXPECT_EQ(unbounded.LongestWait(start + 1000s), TransferPolicy::Duration(kStall));
    TransferPolicy bounded(TransferPolicy::Standard(kMax, 60s));
    bounded.Start(start);
    EXPECT_EQ(bounded.LongestWait(start), TransferPolicy::Duration(kStall));
    EXPECT_EQ(bounded.LongestWait(start + 50s), TransferPolicy::Duration(10s));
    EXPECT_EQ(bounded.LongestWait(start + 70s), TransferPolicy::Duration::zero());
}

// ---------------------------------------------------------------------------------------
// Attempts after a cut: what the next one asks for, how its answer joins the target, and
// the bounds that run over all of them.

using Duration = TransferPolicy::Duration;
const TransferPolicy::Time kStart{std::chrono::hours(1000)};

// A transfer of a 1000-byte file, cut after 400 bytes at 1 s.
TransferPolicy CutAt400(std::uint64_t maxBytes = kMax, std::chrono::milliseconds wall = kNoWall) {
    TransferPolicy policy(TransferPolicy::Standard(maxBytes, wall));
    policy.Start(kStart);
    const std::uint64_t length = 1000;
    EXPECT_EQ(policy.Answer(200, &length, ""), Next::kReadBody);
    EXPECT_EQ(policy.Body(kStart + 1s, 400), 400u);
    EXPECT_EQ(policy.End(kStart + 1s), Verdict::kCutShort);
    return policy;
}

TEST(TransferPolicyResume, TheNextAttemptAsksForTheMissingBytesAndA206AtThatByteContinues) {
    TransferPolicy policy = CutAt400();
    Duration wait{};
    ASSERT_TRUE(policy.Resume(kStart + 1s, wait));
    EXPECT_EQ(wait, Duration(500ms));
    EXPECT_EQ(policy.verdict(), Verdict::kRunning);
    EXPECT_EQ(policy.resumeFrom(), 400u);
    const std::uint64_t rest = 600;
    EXPECT_EQ(policy.Answer(206, &rest, "", "bytes 400-999/1000"), Next::kReadBody);
    EXPECT_EQ(policy.Body(kStart + 2s, 600), 600u);
    EXPECT_EQ(policy.End(kStart + 2s), Verdict::kComplete);
    EXPECT_EQ(policy.received(), 1000u);
}

// Only a 206 that starts at the byte asked for, and spans what it announces, is joined.
TEST(TransferPolicyResume, AnyOtherAnswerStartsTheFileAgain) {
    struct Row {
        const char* name;
        int status;
        std::int64_t announced;
        const char* range;
        Next next;
    };
    const Row rows[] = {
        {"a 200 is the whole file", 200, 1000, "", Next::kRestartBody},
        {"a 206 from elsewhere", 206, 1000, "bytes 0-999/1000", Next::kAskWhole},
        {"a 206 without its range", 206, 600, "", Next::kAskWhole},
        {"a 206 longer than its range", 206, 601, "bytes 400-999/1000", Next::kAskWhole},
        {"a 206 of another unit", 206, 600, "items 400-999/1000", Next::kAskWhole},
        {"a 416", 416, 0, "bytes */1000", Next::kAskWhole},
        {"a 206 in other case, unknown total", 206, 600, "Bytes 400-999/*", Next::kReadBody},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TransferPolicy policy = CutAt400();
        Duration wait{};
        ASSERT_TRUE(policy.Resume(kStart + 1s, wait));
        const std::uint64_t announced = static_cast<std::uint64_t>(row.announced);
        EXPECT_EQ(policy.Answer(row.status, &announced, "", row.range), row.next);
        EXPECT_EQ(policy.verdict(), Verdict::kRunning);
        const bool joined = row.next == Next::kReadBody;
        EXPECT_EQ(policy.received(), joined ? 400u : 0u);
        EXPECT_EQ(policy.resumeFrom(), joined ? 400u : 0u);
    }
}

// A refusal is no cut: a status outside 2xx, the byte bound.
TEST(TransferPolicyResume, ARefusalIsNotAskedAgain) {
    TransferPolicy refused(TransferPolicy::Standard(kMax, kNoWall));
    refused.Start(kStart);
    EXPECT_EQ(refused.Answer(503, nullptr, ""), Next::kStop);
    Duration wait{};
    EXPECT_FALSE(refused.Resume(kStart + 1s, wait));
    EXPECT_EQ(refused.verdict(), Verdict::kRefusedStatus);

    TransferPolicy tooLarge(TransferPolicy::Standard(kMax, kNoWall));
    tooLarge.Start(kStart);
    EXPECT_EQ(tooLarge.Answer(200, nullptr, ""), Next::kReadBody);
    EXPECT_EQ(tooLarge.Body(kStart + 1s, kMax + 1), kMax);
    EXPECT_FALSE(tooLarge.Resume(kStart + 1s, wait));
    EXPECT_EQ(tooLarge.verdict(), Verdict::kTooLarge);
}

// Three attempts after the first, each after twice the wait of the one before; then the
// cut is the outcome.
TEST(TransferPolicyResume, ThreeAttemptsMoreWithAGrowingWait) {
    TransferPolicy policy = CutAt400();
    std::vector<Duration> waits;
    auto now = kStart + 1s;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Duration wait{};
        ASSERT_TRUE(policy.Resume(now, wait));
        waits.push_back(wait);
        now += wait;
        const std::uint64_t rest = 600;
        EXPECT_EQ(policy.Answer(206, &rest, "", "bytes 400-999/1000"), Next::kReadBody);
        EXPECT_EQ(policy.End(now), Verdict::kCutShort);
    }
    EXPECT_EQ(waits, (std::vector<Duration>{500ms, 1000ms, 2000ms}));
    Duration wait{};
    EXPECT_FALSE(policy.Resume(now, wait));
    EXPECT_EQ(policy.verdict(), Verdict::kCutShort);
}

// The byte bound counts what the target holds, across attempts.
TEST(TransferPolicyResume, TheByteBoundHoldsOverTheWholeFile) {
    TransferPolicy announced = CutAt400(1000);
    Duration wait{};
    ASSERT_TRUE(announced.Resume(kStart + 1s, wait));
    const std::uint64_t rest = 601;
    EXPECT_EQ(announced.Answer(206, &rest, "", "bytes 400-1000/1001"), Next::kStop);
    EXPECT_EQ(announced.verdict(), Verdict::kTooLarge);

    TransferPolicy arriving = CutAt400(1000);
    ASSERT_TRUE(arriving.Resume(kStart + 1s, wait));
    EXPECT_EQ(arriving.Answer(206, nullptr, "", "bytes 400-1499/1500"), Next::kReadBody);
    EXPECT_EQ(arriving.Body(kStart + 2s, 700), 600u);
    EXPECT_EQ(arriving.verdict(), Verdict::kTooLarge);
    EXPECT_EQ(arriving.received(), 1000u);
}

// The stall, the rate floor and the wall time run from the first start, through the waits;
// bytes sent again after a restart are no progress.
TEST(TransferPolicyResume, TheTimeBoundsHoldOverTheWholeFile) {
    {
        SCOPED_TRACE("bytes sent again do not end a stall");
        TransferPolicy policy = CutAt400(100000);
        Duration wait{};
        ASSERT_TRUE(policy.Resume(kStart + 1s, wait));
        EXPECT_EQ(policy.Answer(200, nullptr, ""), Next::kRestartBody);
        EXPECT_EQ(policy.Body(kStart + 10s, 400), 400u);
        EXPECT_EQ(policy.Tick(kStart + 20999ms), Verdict::kRunning);
        EXPECT_EQ(policy.Tick(kStart + 21s), Verdict::kStalled);
    }
    {
        SCOPED_TRACE("a byte beyond the furthest does");
        TransferPolicy policy = CutAt400(100000);
        Duration wait{};
        ASSERT_TRUE(policy.Resume(kStart + 1s, wait));
        EXPECT_EQ(policy.Answer(200, nullptr, ""), Next::kRestartBody);
        EXPECT_EQ(policy.Body(kStart + 10s, 401), 401u);
        EXPECT_EQ(policy.Tick(kStart + 21s), Verdict::kRunning);
        EXPECT_EQ(policy.Tick(kStart + 29999ms), Verdict::kRunning);
    }
    {
        SCOPED_TRACE("the rate floor counts each byte of the file once");
        TransferPolicy policy(TransferPolicy::Standard(100000, kNoWall));
        policy.Start(kStart);
        EXPECT_EQ(policy.Answer(200, nullptr, ""), Next::kReadBody);
        EXPECT_EQ(policy.Body(kStart + 5s, kFloorBytesPerWindow - 1), kFloorBytesPerWindow - 1);
        Duration wait{};
        ASSERT_TRUE(policy.Resume(kStart + 6s, wait));
        EXPECT_EQ(policy.Answer(200, nullptr, ""), Next::kRestartBody);
        EXPECT_EQ(policy.Body(kStart + 15s, kFloorBytesPerWindow - 1), kFloorBytesPerWindow - 1);
        EXPECT_EQ(policy.Tick(kStart + 30s), Verdict::kTooSlow);
    }
    {
        SCOPED_TRACE("the wall time runs from the first start");
        TransferPolicy policy = CutAt400(kMax, 10s);
        Duration wait{};
        ASSERT_TRUE(policy.Resume(kStart + 9s, wait));
        EXPECT_EQ(policy.Tick(kStart + 10s), Verdict::kOutOfTime);
        TransferPolicy late = CutAt400(kMax, 10s);
        EXPECT_FALSE(late.Resume(kStart + 10s, wait));
        EXPECT_EQ(late.verdict(), Verdict::kOutOfTime);
    }
}

// A connection that brings nothing for half the stall bound is given up while an attempt
// is left; the stall bound itself still ends the transfer.
TEST(TransferPolicyResume, AQuietConnectionIsGivenUpWhileAnAttemptIsLeft) {
    TransferPolicy policy(TransferPolicy::Standard(100000, kNoWall));
    policy.Start(kStart);
    EXPECT_FALSE(policy.Quiet(kStart + 9999ms));
    EXPECT_EQ(policy.QuietLeft(kStart + 4s), Duration(6s));
    EXPECT_EQ(policy.Answer(200, nullptr, ""), Next::kReadBody);
    EXPECT_EQ(policy.Body(kStart + 3s, 10), 10u);
    EXPECT_FALSE(policy.Quiet(kStart + 12999ms));
    EXPECT_TRUE(policy.Quiet(kStart + 13s));
    auto now = kStart + 13s;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Duration wait{};
        ASSERT_TRUE(policy.Resume(now, wait));
        // The wait is no silence of the next connection's.
        EXPECT_FALSE(policy.Quiet(now + wait + 9999ms));
        now += wait + 1s;
        EXPECT_EQ(policy.Tick(now), Verdict::kRunning);
    }
    EXPECT_FALSE(policy.Quiet(now + 1h));
    EXPECT_EQ(policy.QuietLeft(now), Duration::max());
    EXPECT_EQ(policy.Tick(kStart + 23s), Verdict::kStalled);
}

// The index and its signature are bounded to one minute each.
TEST(TransferPolicy, TheIndexWallTimeIsOneMinute) {
    EXPECT_EQ(kIndexWallTime, std::chrono::milliseconds(60000));
    // The window the floor is judged over is the documented one.
    EXPECT_EQ(TransferPolicy::Standard(kMax, kNoWallTimeBound).rateWindow, TransferPolicy::Duration(kWindow));
}

}  // namespace
}  // namespace vlto::platform
