// The system's clock, and the codes a download of a missing name or onto a full disk gives,
// on POSIX.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"

#include <cerrno>
#include <ctime>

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

}  // namespace native
}  // namespace vlto::platform
