/*
 * Judges a transfer by the silence since its last byte and by the bytes of each fixed window; both
 * Add and Check settle the ended windows first, so late bytes cannot make up for them.
 */
#include "platform/common/transfer_clock.hpp"

#include "platform/common/transfer_limits.hpp"

namespace vlto::platform {

TransferClock::TransferClock()
    : TransferClock(std::chrono::seconds(kStallSeconds), std::chrono::seconds(kRateWindowSeconds),
                    kRateFloorBytesPerSecond * static_cast<std::uint64_t>(kRateWindowSeconds)) {}

TransferClock::TransferClock(Duration stall, Duration window, std::uint64_t bytesPerWindow)
    : stall_(stall), window_(window), bytesPerWindow_(bytesPerWindow) {}

void TransferClock::Start(Time now) {
    started_ = true;
    lastByte_ = now;
    windowEnd_ = now + window_;
    windowBytes_ = 0;
    verdict_ = Verdict::kRunning;
}

// When a gap spans several windows, the first may pass, but the next starts from zero bytes and
// fails any floor above zero.
void TransferClock::CloseWindows(Time now) {
    while (verdict_ == Verdict::kRunning && now >= windowEnd_) {
        if (windowBytes_ < bytesPerWindow_) {
            verdict_ = Verdict::kTooSlow;
            return;
        }
        windowBytes_ = 0;
        windowEnd_ += window_;
    }
}

TransferClock::Verdict TransferClock::Check(Time now) {
    if (!started_) Start(now);
    CloseWindows(now);
    if (verdict_ == Verdict::kRunning && now - lastByte_ >= stall_) verdict_ = Verdict::kStalled;
    return verdict_;
}

void TransferClock::Add(Time now, std::uint64_t bytes) {
    if (!started_) Start(now);
    CloseWindows(now);
    // The policy reports repeated bytes as zero, and those must not hold off the stall.
    if (bytes == 0) return;
    lastByte_ = now;
    windowBytes_ += bytes;
}

}  // namespace vlto::platform
