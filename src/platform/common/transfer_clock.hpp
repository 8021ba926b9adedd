// The clock of one running transfer: it tells when the transfer has stalled or has fallen
// below the rate floor (transfer_limits.hpp). It holds no OS state and reads no clock of
// its own; the engine that drives it passes the time in, so both platforms judge their
// transfers by the same rules.
#pragma once

#include <chrono>
#include <cstdint>

namespace vlto::platform {

class TransferClock {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    enum class Verdict { kRunning, kStalled, kTooSlow };

    TransferClock();
    // For tests: other bounds than those of transfer_limits.hpp.
    TransferClock(Duration stall, Duration window, std::uint64_t bytesPerWindow);

    // The transfer is running from `now` (connected, or about to connect): the bounds
    // count from here. A transfer that waits for a free connection is not started yet.
    void Start(Time now);
    bool started() const { return started_; }

    // The verdict at `now`. Once a transfer has failed it stays failed. A clock that has
    // not started yet starts at `now`.
    Verdict Check(Time now);

    // `bytes` of body arrived at `now`. They count for the window that holds `now`, never
    // for one that ended before.
    void Add(Time now, std::uint64_t bytes);

private:
    // Judges every window that has ended by `now`.
    void CloseWindows(Time now);

    Duration stall_;
    Duration window_;
    std::uint64_t bytesPerWindow_;
    bool started_ = false;
    Time lastByte_{};
    Time windowEnd_{};
    std::uint64_t windowBytes_ = 0;
    Verdict verdict_ = Verdict::kRunning;
};

}  // namespace vlto::platform
