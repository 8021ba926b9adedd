// The bounds of the transfer engine, shared by every platform's implementation.
//
// A download server far away makes one transfer after the other cost a round trip each,
// so the engine runs many side by side; these numbers say how many, and when a single
// transfer among them has failed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlto::platform {

// Connections to one server over HTTP/1.1, where each carries one transfer at a time.
// Eight is what browsers settled on: enough to hide the round trips, few enough not to
// crowd out everything else on the user's link or to look like an attack to the server.
constexpr std::size_t kMaxConnectionsPerServer = 8;

// Transfers multiplexed as HTTP/2 streams over one connection.
constexpr std::size_t kMaxStreams = 64;

// Transfers started and not yet finished. Each holds its target file open while it runs,
// so this is also the bound on the files the engine has open at once. It is as many as
// one HTTP/2 connection carries; over HTTP/1.1 those beyond kMaxConnectionsPerServer
// wait for a free connection (with no clock of theirs running, see below).
constexpr std::size_t kMaxTransfersInFlight = kMaxStreams;

// A connection that cannot be made within this time fails its transfer.
constexpr long kConnectTimeoutSeconds = 20;

// A running transfer that receives no byte at all for this long fails: from its start
// until the first byte of the body, and between any two bytes after that.
constexpr long kStallSeconds = 20;

// The defence against a server that drips: from the start of a transfer, each
// consecutive window of kRateWindowSeconds must bring at least
// kRateFloorBytesPerSecond × kRateWindowSeconds bytes of body, or the transfer fails. The
// windows are fixed from the start, so a byte now and then (which keeps the stall bound
// quiet) cannot carry a transfer into the next window. 256 B/s per transfer, times
// kMaxStreams transfers sharing one link, is 128 kbit/s for the whole link: below any
// honest broadband or mobile link of today, so a slow link completes, while a hostile or
// broken server cannot hold the update for more than a window per transfer. A transfer
// that completes within a window is never judged by it.
constexpr std::uint64_t kRateFloorBytesPerSecond = 256;
constexpr long kRateWindowSeconds = 30;

}  // namespace vlto::platform
