// The system's clock, and the codes a download of a missing name or onto a full disk gives,
// on Windows.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"

#include <windows.h>

namespace vlto::platform {

bool IsNotFound(Status status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}
bool IsDiskFull(Status status) {
    return status == ERROR_DISK_FULL || status == ERROR_HANDLE_DISK_FULL;
}

namespace native {

Status ReadClock(std::int64_t& unixSeconds) {
    // 100-nanosecond intervals since 1601-01-01; the call cannot fail.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const auto ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr std::uint64_t kTicksPerSecond = 10000000ULL;
    constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ULL;
    unixSeconds = static_cast<std::int64_t>(ticks / kTicksPerSecond - kSecondsFrom1601To1970);
    return 0;
}

}  // namespace native
}  // namespace vlto::platform
