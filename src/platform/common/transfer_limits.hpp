// The bounds every download keeps, on every platform, alone or among many side by side.
// Both platform layers take them from here, so a change reaches the Windows exe and the
// Linux build alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vlto::platform {

// Connections to one server over HTTP/1.1, where each carries one transfer at a time.
// Eight is what browsers settled on: enough to hide the round trips, few enough not to
// crowd out everything else on the user's link or to look like an attack to the server.
constexpr std::size_t kMaxConnectionsPerServer = 8;

// Transfers multiplexed as HTTP/2 streams over one connection, at the most; libcurl keeps
// below the server's own announced limit too (nginx's default is 128). Each stream hides
// one more round trip, and costs little since a transfer's receive buffer is no larger
// than its file: a server that allows 256 gets them, 5,000 small files 50 ms away in about
// half of curl's time with its 64 streams, at some 15 MiB in all.
constexpr std::size_t kMaxStreams = 256;

// Transfers started and not yet finished. Each holds its target file open while it runs,
// so this is also the bound on the files the engine has open at once. It is as many as
// one HTTP/2 connection carries; over HTTP/1.1 those beyond kMaxConnectionsPerServer
// wait for a free connection, with no clock of theirs running.
constexpr std::size_t kMaxTransfersInFlight = kMaxStreams;

// A server that cannot be reached gives up after this long.
constexpr long kConnectTimeoutSeconds = 20;

// A running transfer during which nothing at all arrives for this long has stalled: from
// its start until the first byte of the body, and between any two bytes after that.
constexpr long kStallSeconds = 20;

// The slow-retrieval bound. From the start of a transfer, each consecutive window of
// kRateWindowSeconds must bring at least kRateFloorBytesPerSecond × kRateWindowSeconds
// bytes, or the transfer fails. A server that drips a byte now and then resets the stall
// bound forever; it cannot reset this one, since the windows are fixed from the start and
// the count starts again from zero in every one. 256 bytes a second is far below any
// honest link of today, even when kMaxStreams transfers share it (that is 128 kbit/s for
// the whole link), so a slow but honest download still completes; a file of a few
// kilobytes is never judged at all, as it arrives within the first window.
constexpr std::uint64_t kRateFloorBytesPerSecond = 256;
constexpr long kRateWindowSeconds = 30;

// A transfer that the network cuts (a reset, a body closed before its announced length, a
// connection gone quiet) is asked again this many times at most, for the bytes it still
// lacks, before it fails. A few cover the drops of a mobile or hotel link; more would
// only keep a broken server busy.
constexpr int kMaxResumes = 3;

// The wait before the first of those attempts; it doubles for each one after. Short, since
// the drops it mends are momentary; every bound of the transfer keeps running through it.
constexpr std::chrono::milliseconds kResumeBackoff = std::chrono::milliseconds(500);

// A connection that has brought nothing for this long, while an attempt is left, is given
// up for a new one. Half the stall bound, so that the new connection still has the other
// half to bring a byte before the transfer as a whole has stalled.
constexpr long kQuietSeconds = kStallSeconds / 2;

// A redirect chain longer than this fails.
constexpr long kMaxRedirects = 10;

// "No bound" for Download's byte limit.
constexpr std::uint64_t kUnboundedDownload = ~std::uint64_t{0};

// "No bound" for a transfer's wall time: only the stall and rate bounds end it.
constexpr std::chrono::milliseconds kNoWallTimeBound = std::chrono::milliseconds::max();

// The release index and its signature must each arrive whole within this long. They gate
// the whole pass, which holds the lock while the application stays closed: a server that
// drips them just above the rate floor must not hold all of that for hours. A minute is
// far more than an honest server needs for a few megabytes at most.
constexpr std::chrono::milliseconds kIndexWallTime = std::chrono::minutes(1);

}  // namespace vlto::platform
