// The bounds every download keeps, on every platform. Both platform layers take them from
// here, so a change reaches the Windows exe and the Linux build alike.
#pragma once

#include <cstdint>

namespace vlto::platform {

// A server that cannot be reached gives up after this long.
constexpr long kConnectTimeoutSeconds = 20;

// A transfer during which nothing at all arrives for this long has stalled.
constexpr long kStallSeconds = 20;

// The slow-retrieval bound. From the start of a transfer, each consecutive window of
// kRateWindowSeconds must bring at least kRateFloorBytesPerSecond × kRateWindowSeconds
// bytes, or the transfer fails. A server that drips a byte now and then resets the stall
// bound forever; it cannot reset this one, since the count starts again from zero in every
// window. 256 bytes a second is far below any honest link of today, even when 64 transfers
// share it (that is 128 kbit/s for the whole link), so a slow but honest download still
// completes; a file of a few kilobytes is never judged at all, as it arrives within the
// first window.
constexpr std::uint64_t kRateFloorBytesPerSecond = 256;
constexpr long kRateWindowSeconds = 30;

// A redirect chain longer than this fails.
constexpr long kMaxRedirects = 10;

// "No bound" for Download's byte limit.
constexpr std::uint64_t kUnboundedDownload = ~std::uint64_t{0};

}  // namespace vlto::platform
