// The rules of one transfer, the same for every engine. An engine feeds the policy what it
// sees (the start, each answer's status with its announced length and, for a redirect, the
// absolute location; each piece of body; the passing time; the end of the body) and does
// what the policy answers; the policy alone decides whether the transfer is still going,
// and why it failed. It holds no OS state and reads no clock of its own, so both platforms
// judge their transfers by exactly the same rules, and a test can drive it with any clock.
// Each engine only turns a failed verdict into its own system's error code.
//
// One transfer may take several attempts: when the network cuts one (a reset, a body closed
// before its announced length, a connection gone quiet), the engine asks Resume whether to
// try again and, after the wait it gives, asks for the bytes from resumeFrom() on. Every
// bound runs over the whole transfer, across its attempts and the waits between them: the
// byte bound counts what the target holds, the wall time runs from the first start, and
// only bytes beyond the furthest the target ever held feed the stall and the rate floor,
// so that a server that cuts and restarts the body over and over cannot keep it alive.
#pragma once

#include "platform/common/transfer_clock.hpp"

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
        kReadBody,     // read the body into the target, after what it holds, through Body
        kRestartBody,  // empty the target, then read the body into it from its first byte
        kAskWhole,     // discard this answer, empty the target, ask the URL again unranged
        kFollow,       // discard this answer and ask the location it gave
        kStop,         // stop: verdict() says why
    };

    struct Bounds {
        std::uint64_t maxBytes;
        Duration wallTime;  // Duration::max() for none
        Duration stall;
        Duration rateWindow;
        std::uint64_t bytesPerWindow;
        long maxRedirects;
        int maxResumes;
        Duration backoff;  // before the first resumed attempt; doubled for each next one
        Duration quiet;    // an attempt silent this long is given up while one is left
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
    // none; `contentRange` its Content-Range header, empty when it gave none. Only 2xx is a
    // body to keep; 301, 302, 303, 307 and 308 are followed while the redirect rule allows;
    // everything else fails. A 2xx answer announced longer than the byte bound fails here,
    // before any of its body is read.
    // For an attempt that asked for the bytes from resumeFrom() on, only a 206 whose
    // Content-Range starts there (and spans what it announces) continues the target; a 200
    // is the whole resource again (kRestartBody); a 206 that starts anywhere else and a 416
    // are asked again for the whole resource (kAskWhole). The byte bound then judges where
    // the body would end in the target, not the length of the part.
    Next Answer(int status, const std::uint64_t* announced, std::string_view location,
                std::string_view contentRange = {});

    // The target already holds `held` bytes, copied from an earlier transfer of the same
    // resource: the first request asks for the rest. They count for the byte bound, never
    // as progress. Called before anything else.
    void Continue(std::uint64_t held);

    // The bytes from here on are what the next request asks for (Range: bytes=N-); 0 asks
    // for the whole resource, with no Range at all.
    std::uint64_t resumeFrom() const { return resumeFrom_; }

    // The current attempt ended before its body did: the policy cut it short (kCutShort),
    // or the engine saw the connection reset, closed or quiet while the policy still ran.
    // True when another attempt follows: one is left, and no bound of the transfer has
    // failed at `now`. The engine then waits `wait` (every bound runs on meanwhile) and asks
    // again from resumeFrom(), which is what the target holds. False when the attempts are
    // used up, with the verdict left as it was (the engine reports the cut as it would have
    // without resuming), or when a bound has failed meanwhile, which is then the verdict.
    bool Resume(Time now, Duration& wait);

    // The current attempt has brought nothing for the quiet bound and another one may
    // follow: the engine gives this connection up and calls Resume. Never true once the
    // attempts are used up; then only the stall bound ends a silent transfer.
    bool Quiet(Time now) const;
    // How long from `now` until Quiet would say so; Duration::max() when it never will.
    Duration QuietLeft(Time now) const;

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
    // What the target holds: every byte Body let through since the target was last emptied.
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
    std::uint64_t received_ = 0;   // the target's bytes
    std::uint64_t attempt_ = 0;    // of them, those the current answer brought
    std::uint64_t furthest_ = 0;   // the most the target has held
    std::uint64_t resumeFrom_ = 0;
    int resumes_ = 0;
    Time attemptActive_{};  // the current attempt's start or its last byte, the later
    Verdict verdict_ = Verdict::kRunning;
};

}  // namespace vlto::platform
