// The downloads' time bounds run short for as long as the object lives: the call table's
// TransferBounds gives kShortTransferTimes instead of the documented bounds, so that a
// case that waits for a stall, a rate window, a quiet connection, the connect bound or
// the index's wall time to pass waits a few seconds. Each bound is still long enough that
// an honest loopback transfer on a busy machine never meets it. One case per bound runs
// without this, at the documented value.
#pragma once

#include "support/scoped_calls.hpp"

#include <chrono>

namespace vlto::test {

inline constexpr platform::TransferTimes kShortTransferTimes{
    std::chrono::seconds(3),         // connect
    std::chrono::seconds(3),         // stall
    std::chrono::seconds(3),         // rate window: 768 bytes each
    std::chrono::milliseconds(1500), // quiet: half the stall, as the documented one is
    std::chrono::milliseconds(50),   // backoff
    std::chrono::seconds(5),         // the index's wall time
};

class ShortTransferTimes {
public:
    ShortTransferTimes() {
        calls_->TransferBounds = [] { return kShortTransferTimes; };
    }

private:
    ScopedCalls calls_;
};

}  // namespace vlto::test
