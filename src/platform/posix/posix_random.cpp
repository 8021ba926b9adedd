// The system's random source on POSIX.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"

#include <sys/random.h>

#include <cerrno>

namespace vlto::platform::native {

Status ReadRandom(std::uint8_t* bytes, std::size_t size) {
    // getrandom(2) may return fewer bytes than asked, or be interrupted by a signal before
    // it returns any.
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        filled += static_cast<std::size_t>(got);
    }
    return 0;
}

}  // namespace vlto::platform::native
