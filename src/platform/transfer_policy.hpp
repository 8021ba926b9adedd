// The rules of one transfer, the same for every engine. An engine feeds the policy what it
// sees (the start, each answer's status with its announced length and, for a redirect, the
// absolute location; each piece of body; the passing time; the end of the body) and does
// what the policy answers; the policy alone decides whether the transfer is still going,
// and why it failed. It holds no OS state and reads no clock of its own, so both platforms
// judge their transfers by exactly the same rules, and a test can drive it with any clock.
// Each engine only turns a failed verdict into its own system's error code.
#pragma once

#include "platform/transfer_clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vlto::platform {

class TransferPolicy {
public:
    using Time = TransferClock::Time;
    using Duration = TransferClock::Duration;

    enum class Verdict {
        kRunning,           // nothing wrong so far
        kComplete,          // the whole body arrived
        kNotFound,          // 404 or 410
        kRefusedStatus,     // any other answer outside 2xx that is no redirect to follow
        kTooLarge,          // announced, or arriving, beyond the byte bound
        kCutShort,          // the body ended before the length its answer announced
        kRedirectRefused,   // a redirect without a location, or to a scheme other than http(s)
        kTooManyRedirects,  // more redirects than the bound
        kStalled,           // nothing arrived for the stall bound
        kTooSlow,           // a rate window brought less than the floor
        kOutOfTime,         // the whole transfer took longer than its wall-time bound
    };

    // What the engine does with an answer.
    enum class Next {
        kReadBody,  // read the body into the target, each piece through Body
        kFollow,    // discard this answer and ask the location it gave
        kStop,      // stop: verdict() says why
    };

    struct Bounds {
        std::uint64_t maxBytes;
        Duration wallTime;  // Duration::max() for none
        Duration stall;
        Duration rateWindow;
        std::uint64_t bytesPerWindow;
        long maxRedirects;
    };
    // The bounds of transfer_limits.hpp, with the request's own byte and wall-time bounds
    // (kNoWallTimeBound for none).
    static Bounds Standard(std::uint64_t maxBytes, std::chrono::milliseconds wallTime);

    explicit TransferPolicy(const Bounds& bounds);

    // The transfer is running from `now`: every time bound counts from here. A transfer
    // that waits for a free connection is not started yet; the first Tick or Body starts
    // it when Start was not called.
    void Start(Time now);

    // An answer's final status (never a 1xx one). `announced` is its Content-Length when
    // it gave one; `location` the absolute URL a redirect points to, empty when it gave
    // none. Only 2xx is a body to keep; 301, 302, 303, 307 and 308 are followed while the
    // redirect rule allows; everything else fails. A 2xx answer announced longer than the
    // byte bound fails here, before any of its body is read.
    Next Answer(int status, const std::uint64_t* announced, std::string_view location);

    // `offered` bytes of the body to keep arrived at `now`. Returns how many of them the
    // engine may write: all of them while they fit under the byte bound, otherwise those
    // that fit, and the verdict becomes kTooLarge. The engine stops whenever the verdict is
    // no longer kRunning after the call.
    std::size_t Body(Time now, std::size_t offered);

    // The verdict at `now`, with the stall, rate and wall-time bounds judged.
    Verdict Tick(Time now);

    // The body ended at `now` as the connection or the file says. Complete unless a bound
    // failed before or the body is shorter (or longer) than its announced length.
    Verdict End(Time now);

    Verdict verdict() const { return verdict_; }
    bool failed() const { return verdict_ != Verdict::kRunning && verdict_ != Verdict::kComplete; }
    std::uint64_t received() const { return received_; }

    // How long the engine may wait at `now` for the next byte before the policy would
    // fail the transfer for time anyway: the stall bound, or what is left of the wall
    // time when that is shorter. For an engine whose reads block with a time-out.
    Duration LongestWait(Time now) const;

private:
    Verdict Fail(Verdict verdict);
    void StartIfNeeded(Time now);

    Bounds bounds_;
    TransferClock clock_;
    bool started_ = false;
    Time start_{};
    long redirects_ = 0;
    bool lengthKnown_ = false;
    std::uint64_t announced_ = 0;
    std::uint64_t received_ = 0;
    Verdict verdict_ = Verdict::kRunning;
};

}  // namespace vlto::platform
