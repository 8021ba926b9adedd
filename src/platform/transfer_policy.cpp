/*
 * Judges one transfer from the events an engine reports, keeping a single verdict that moves once
 * from running to complete or to a failure and then stays. Answer sorts each status and clears the
 * byte counts, Body caps and counts what arrives, and both Body and End go through Tick, which
 * applies the time bounds. The start time, the clock and the redirect count carry over from one
 * answer to the next, so a redirect chain is timed as one transfer.
 */
#include "platform/transfer_policy.hpp"

#include "platform/transfer_limits.hpp"

#include <algorithm>

namespace vlto::platform {
namespace {

bool HasScheme(std::string_view url, std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    return true;
}

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

TransferPolicy::Bounds TransferPolicy::Standard(std::uint64_t maxBytes,
                                                std::chrono::milliseconds wallTime) {
    // The clock's own unit is finer than milliseconds: "none" must not overflow into it.
    const Duration wall = wallTime >= kNoWallTimeBound
                              ? Duration::max()
                              : std::chrono::duration_cast<Duration>(wallTime);
    // With 256 bytes a second over 30 seconds, a window must bring 7680 bytes.
    return Bounds{maxBytes,
                  wall,
                  std::chrono::seconds(kStallSeconds),
                  std::chrono::seconds(kRateWindowSeconds),
                  kRateFloorBytesPerSecond * static_cast<std::uint64_t>(kRateWindowSeconds),
                  kMaxRedirects};
}

TransferPolicy::TransferPolicy(const Bounds& bounds)
    : bounds_(bounds), clock_(bounds.stall, bounds.rateWindow, bounds.bytesPerWindow) {}

// The first failure wins: a later one leaves the verdict, and so the reported reason, as it was.
TransferPolicy::Verdict TransferPolicy::Fail(Verdict verdict) {
    if (verdict_ == Verdict::kRunning) verdict_ = verdict;
    return verdict_;
}

void TransferPolicy::Start(Time now) {
    started_ = true;
    start_ = now;
    clock_.Start(now);
}

void TransferPolicy::StartIfNeeded(Time now) {
    if (!started_) Start(now);
}

TransferPolicy::Next TransferPolicy::Answer(int status, const std::uint64_t* announced,
                                            std::string_view location) {
    if (verdict_ != Verdict::kRunning) return Next::kStop;
    // Each answer of a redirect chain brings its own body; only the last one's counts.
    lengthKnown_ = false;
    announced_ = 0;
    received_ = 0;
    if (status >= 200 && status <= 299) {
        if (announced != nullptr) {
            if (*announced > bounds_.maxBytes) {
                Fail(Verdict::kTooLarge);
                return Next::kStop;
            }
            lengthKnown_ = true;
            announced_ = *announced;
        }
        return Next::kReadBody;
    }
    if (IsRedirect(status)) {
        // A relative location has no scheme and is refused too, so the engine must resolve it
        // first.
        if (location.empty() || !(HasScheme(location, "http://") || HasScheme(location, "https://"))) {
            Fail(Verdict::kRedirectRefused);
            return Next::kStop;
        }
        // With a bound of 10, the tenth redirect is followed and the eleventh fails.
        if (redirects_ >= bounds_.maxRedirects) {
            Fail(Verdict::kTooManyRedirects);
            return Next::kStop;
        }
        ++redirects_;
        return Next::kFollow;
    }
    Fail(status == 404 || status == 410 ? Verdict::kNotFound : Verdict::kRefusedStatus);
    return Next::kStop;
}

std::size_t TransferPolicy::Body(Time now, std::size_t offered) {
    StartIfNeeded(now);
    if (verdict_ != Verdict::kRunning) return 0;
    // Cannot wrap below zero, since no piece is ever accepted beyond the room left. With a bound
    // of 1000 and 900 received, an offer of 300 has 100 accepted and fails as too large.
    const std::uint64_t room = bounds_.maxBytes - received_;
    const std::size_t accepted = offered <= room ? offered : static_cast<std::size_t>(room);
    received_ += accepted;
    clock_.Add(now, accepted);
    if (accepted < offered) {
        Fail(Verdict::kTooLarge);
        return accepted;
    }
    // The piece is already counted in the clock, so it helps its own window before that is judged.
    Tick(now);
    return accepted;
}

TransferPolicy::Verdict TransferPolicy::Tick(Time now) {
    StartIfNeeded(now);
    if (verdict_ != Verdict::kRunning) return verdict_;
    if (bounds_.wallTime != Duration::max() && now - start_ >= bounds_.wallTime)
        return Fail(Verdict::kOutOfTime);
    switch (clock_.Check(now)) {
        case TransferClock::Verdict::kRunning: return verdict_;
        case TransferClock::Verdict::kStalled: return Fail(Verdict::kStalled);
        case TransferClock::Verdict::kTooSlow: return Fail(Verdict::kTooSlow);
    }
    return verdict_;
}

TransferPolicy::Verdict TransferPolicy::End(Time now) {
    // Time is judged first: a body that ends after a bound has passed still fails.
    if (Tick(now) != Verdict::kRunning) return verdict_;
    if (lengthKnown_ && received_ != announced_) return Fail(Verdict::kCutShort);
    verdict_ = Verdict::kComplete;
    return verdict_;
}

TransferPolicy::Duration TransferPolicy::LongestWait(Time now) const {
    Duration wait = bounds_.stall;
    if (started_ && bounds_.wallTime != Duration::max()) {
        const Duration left = bounds_.wallTime - (now - start_);
        // With a 20 second stall bound and 60 seconds of wall time, 50 seconds in leaves a wait of
        // 10; past the end it is zero, never negative.
        wait = std::min(wait, std::max(left, Duration::zero()));
    } else if (bounds_.wallTime != Duration::max()) {
        wait = std::min(wait, bounds_.wallTime);
    }
    return wait;
}

}  // namespace vlto::platform
