// What both POSIX platform files need for files: the owner of a file descriptor and the
// write loop.
#pragma once

#include "platform/platform.hpp"
#include "platform/scoped_handle.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vlto::platform {

struct FileDescriptorTraits {
    using Handle = int;
    static constexpr Handle Invalid() { return -1; }
    static bool IsValid(Handle fd) { return fd >= 0; }
    // The errno of a failing close, which may be a late write error. Linux releases the
    // descriptor even then.
    static Status Close(Handle fd) { return ::close(fd) == 0 ? 0 : errno; }
};
using FileDescriptor = ScopedHandle<FileDescriptorTraits>;

// Writes all of `size` bytes, going on after short writes and interrupted calls.
inline Status WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace vlto::platform
