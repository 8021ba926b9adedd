/*
 * Turns what an engine sees of a transfer into one verdict, which leaves kRunning once and is
 * reopened only by Resume after a cut. Answer decides what to do with a response, Body counts its
 * bytes and End compares them with the announced length, while Tick applies the time bounds on the
 * way. Three counts carry the state across attempts: what the target holds, what this answer
 * brought, and the furthest the target ever got.
 */
#include "platform/common/transfer_policy.hpp"

#include "platform/common/transfer_limits.hpp"

#include <algorithm>

namespace vlto::platform {
namespace {

// Only `url` is folded to lower case, so `scheme` must be given in lower case.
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

void SkipSpaces(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
}

bool ReadNumber(std::string_view text, std::size_t& at, std::uint64_t& value) {
    const std::size_t first = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
        // Tests before multiplying, so that value * 10 + digit cannot wrap: 1844674407370955161
        // may still take a 5, the largest 64-bit number, but not a 6.
        if (value > (~std::uint64_t{0} - digit) / 10) return false;
        value = value * 10 + digit;
        ++at;
    }
    return at > first;
}

// Whether a Content-Range ("bytes FIRST-LAST/TOTAL", TOTAL possibly "*") gives the bytes
// from `from` on, and as many as the answer announces when it announces a length.
bool RangeStartsAt(std::string_view range, std::uint64_t from, const std::uint64_t* announced) {
    std::size_t at = 0;
    SkipSpaces(range, at);
    if (!HasScheme(range.substr(at), "bytes")) return false;
    at += 5;
    SkipSpaces(range, at);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // The total after the slash is not read, so a "*" there passes as well as a number.
    if (!ReadNumber(range, at, first) || at >= range.size() || range[at++] != '-' ||
        !ReadNumber(range, at, last) || at >= range.size() || range[at] != '/') {
        return false;
    }
    if (first != from || last < first) return false;
    // Both ends are inclusive: 100-199 is 100 bytes. The sum cannot wrap, since callers pass a
    // `from` above zero.
    return announced == nullptr || *announced == last - first + 1;
}

}  // namespace

TransferPolicy::Bounds TransferPolicy::Standard(std::uint64_t maxBytes,
                                                std::chrono::milliseconds wallTime) {
    // The clock's own unit is finer than milliseconds: "none" must not overflow into it.
    const Duration wall = wallTime >= kNoWallTimeBound
                              ? Duration::max()
                              : std::chrono::duration_cast<Duration>(wallTime);
    return Bounds{maxBytes,
                  wall,
                  std::chrono::seconds(kStallSeconds),
                  std::chrono::seconds(kRateWindowSeconds),
                  kRateFloorBytesPerSecond * static_cast<std::uint64_t>(kRateWindowSeconds),
                  kMaxRedirects,
                  kMaxResumes,
                  std::chrono::duration_cast<Duration>(kResumeBackoff),
                  std::chrono::seconds(kQuietSeconds)};
}

TransferPolicy::TransferPolicy(const Bounds& bounds)
    : bounds_(bounds), clock_(bounds.stall, bounds.rateWindow, bounds.bytesPerWindow) {}

// The first failure stands; a later one does not replace its reason.
TransferPolicy::Verdict TransferPolicy::Fail(Verdict verdict) {
    if (verdict_ == Verdict::kRunning) verdict_ = verdict;
    return verdict_;
}

void TransferPolicy::Start(Time now) {
    started_ = true;
    start_ = now;
    attemptActive_ = now;
    clock_.Start(now);
}

void TransferPolicy::StartIfNeeded(Time now) {
    if (!started_) Start(now);
}

TransferPolicy::Next TransferPolicy::Answer(int status, const std::uint64_t* announced,
                                            std::string_view location,
                                            std::string_view contentRange) {
    if (verdict_ != Verdict::kRunning) return Next::kStop;
    // Each answer of a redirect chain brings its own body; only the last one's counts.
    lengthKnown_ = false;
    announced_ = 0;
    attempt_ = 0;
    // A part that is not the one asked for is never joined to what the target holds.
    const auto askWhole = [this] {
        // furthest_ and resumes_ stay as they are: the bytes fetched again are no progress, and
        // the attempts are not renewed.
        received_ = 0;
        resumeFrom_ = 0;
        redirects_ = 0;
        return Next::kAskWhole;
    };
    if (status >= 200 && status <= 299) {
        Next next = Next::kReadBody;
        if (resumeFrom_ > 0) {
            if (status == 206) {
                if (!RangeStartsAt(contentRange, resumeFrom_, announced)) return askWhole();
            } else {
                // The server gave the whole resource instead of the part.
                received_ = 0;
                resumeFrom_ = 0;
                next = Next::kRestartBody;
            }
        }
        if (announced != nullptr) {
            // Subtracting avoids an overflow in the sum, but needs received_ within maxBytes. With
            // a bound of 1000 and 400 held, a part of 600 passes and one of 601 fails.
            if (*announced > bounds_.maxBytes - received_) {
                Fail(Verdict::kTooLarge);
                return Next::kStop;
            }
            lengthKnown_ = true;
            announced_ = *announced;
        }
        return next;
    }
    // askWhole clears resumeFrom_, so a second 416 falls through to kRefusedStatus instead of
    // asking forever.
    if (status == 416 && resumeFrom_ > 0) return askWhole();
    if (IsRedirect(status)) {
        if (location.empty() || !(HasScheme(location, "http://") || HasScheme(location, "https://"))) {
            Fail(Verdict::kRedirectRefused);
            return Next::kStop;
        }
        // With a bound of 10, ten redirects are followed and the eleventh fails.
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

// `held` must not exceed maxBytes, or the room computed from it in Answer and Body would wrap.
void TransferPolicy::Continue(std::uint64_t held) {
    received_ = held;
    furthest_ = held;
    resumeFrom_ = held;
}

bool TransferPolicy::Resume(Time now, Duration& wait) {
    if (verdict_ != Verdict::kRunning && verdict_ != Verdict::kCutShort) return false;
    if (resumes_ >= bounds_.maxResumes) return false;
    // A cut is lifted first because Tick judges the bounds only while the verdict is kRunning; a
    // bound that has failed by now then becomes the verdict.
    verdict_ = Verdict::kRunning;
    if (Tick(now) != Verdict::kRunning) return false;
    // A backoff of 500 ms gives waits of 500, 1000 and 2000 ms.
    wait = bounds_.backoff * (1 << resumes_);
    ++resumes_;
    resumeFrom_ = received_;
    redirects_ = 0;
    lengthKnown_ = false;
    announced_ = 0;
    attempt_ = 0;
    // Lies in the future, so that the wait itself does not count as quiet time.
    attemptActive_ = now + wait;
    return true;
}

bool TransferPolicy::Quiet(Time now) const {
    return started_ && verdict_ == Verdict::kRunning && resumes_ < bounds_.maxResumes &&
           now >= attemptActive_ + bounds_.quiet;
}

TransferPolicy::Duration TransferPolicy::QuietLeft(Time now) const {
    if (resumes_ >= bounds_.maxResumes) return Duration::max();
    if (!started_) return bounds_.quiet;
    const Time quietAt = attemptActive_ + bounds_.quiet;
    return quietAt > now ? quietAt - now : Duration::zero();
}

std::size_t TransferPolicy::Body(Time now, std::size_t offered) {
    StartIfNeeded(now);
    if (verdict_ != Verdict::kRunning) return 0;
    const std::uint64_t room = bounds_.maxBytes - received_;
    // The cast loses nothing, as room is smaller than `offered` whenever it is taken.
    const std::size_t accepted = offered <= room ? offered : static_cast<std::size_t>(room);
    received_ += accepted;
    attempt_ += accepted;
    if (accepted > 0) attemptActive_ = now;
    // Bytes the target held once already, before a restart, are no progress.
    const std::uint64_t fresh = received_ > furthest_ ? received_ - furthest_ : 0;
    furthest_ += fresh;
    clock_.Add(now, fresh);
    // Filling the bound exactly is no failure; only a byte beyond it is. This comes before Tick,
    // so kTooLarge wins over a time bound that ran out at the same moment.
    if (accepted < offered) {
        Fail(Verdict::kTooLarge);
        return accepted;
    }
    Tick(now);
    return accepted;
}

TransferPolicy::Verdict TransferPolicy::Tick(Time now) {
    StartIfNeeded(now);
    if (verdict_ != Verdict::kRunning) return verdict_;
    // The wall time is judged before the clock, so it names the failure when several bounds have
    // run out.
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
    if (Tick(now) != Verdict::kRunning) return verdict_;
    // Compares this answer's bytes, not the target's: with 400 held and a part announced as 600,
    // attempt_ must reach 600 while received_ reaches 1000.
    if (lengthKnown_ && attempt_ != announced_) return Fail(Verdict::kCutShort);
    verdict_ = Verdict::kComplete;
    return verdict_;
}

TransferPolicy::Duration TransferPolicy::LongestWait(Time now) const {
    Duration wait = bounds_.stall;
    if (started_ && bounds_.wallTime != Duration::max()) {
        const Duration left = bounds_.wallTime - (now - start_);
        // With a stall bound of 20 s and a wall time of 60 s, a transfer 45 s old may wait 15 s;
        // one past its wall time gets zero, never a negative wait.
        wait = std::min(wait, std::max(left, Duration::zero()));
    } else if (bounds_.wallTime != Duration::max()) {
        wait = std::min(wait, bounds_.wallTime);
    }
    return wait;
}

}  // namespace vlto::platform
