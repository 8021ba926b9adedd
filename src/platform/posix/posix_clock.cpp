// The system's clocks and waiting, and the codes a download of a missing name or onto a
// full disk gives, on POSIX.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"

#include <cerrno>
#include <ctime>
#include <thread>

namespace vlto::platform {

bool IsNotFound(Status status) { return status == ENOENT; }
bool IsDiskFull(Status status) { return status == ENOSPC || status == EDQUOT; }

namespace native {

Status ReadClock(std::int64_t& unixSeconds) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return errno;
    unixSeconds = static_cast<std::int64_t>(now.tv_sec);
    return 0;
}

std::chrono::steady_clock::time_point ReadSteadyClock() { return std::chrono::steady_clock::now(); }

void SleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace native
}  // namespace vlto::platform
