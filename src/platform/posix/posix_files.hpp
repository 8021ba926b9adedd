// What the POSIX platform files need for files: the owner of a file descriptor and the
// write loop.
#pragma once

#include "platform/platform.hpp"
#include "platform/common/scoped_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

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

// The directory that holds a name, open (O_PATH) for the *at calls, and the name in it;
// for a name outside the confinement root no directory is held and the name is the whole
// path, taken from the working directory (AT_FDCWD) as open(2) takes it. The descriptor
// is either this object's own or one the confinement keeps open for the whole pass
// (`kept`), which stays open at least as long as the confinement lasts.
struct ParentDirectory {
    FileDescriptor directory;
    int kept = -1;
    std::string name;
    int at() const { return directory.valid() ? directory.get() : kept >= 0 ? kept : AT_FDCWD; }
};

// Opens the directory that holds `file` as ConfineWritesTo says: under the confinement
// root, from the root, each directory O_NOFOLLOW from the one before; elsewhere as the
// path is written. kLeadsOut when the way leads out of the root.
Status OpenParent(const fs::path& file, ParentDirectory& parent);

// OpenParent for two names at once, as a rename takes them: when both lie in one
// directory it is opened once, and `second` uses `first`'s (so `first` must outlive it).
Status OpenParents(const fs::path& firstFile, const fs::path& secondFile, ParentDirectory& first,
                   ParentDirectory& second);

// Creates `file` new, opened with `access` (O_WRONLY or O_RDWR, and any other flag such as
// O_NONBLOCK) and `mode`: whatever stands at the name but a directory is removed first,
// then the file is made with O_CREAT | O_EXCL | O_NOFOLLOW, so a link put there meanwhile
// fails the call instead of being written through. A directory at the name fails with
// EISDIR. `parent` is the directory it was made in, for removing it again by its name.
// Every file the platform layer writes is made by this call.
Status CreateNewFile(const fs::path& file, int access, mode_t mode, ParentDirectory& parent,
                     FileDescriptor& created);

// Removes the directory `name` of `at` and everything in it, following no link; a
// non-directory at the name goes as a name. The first failure met, 0 otherwise.
Status RemoveTreeAt(int at, const std::string& name);

// Whether `status` is of a regular file owned by the effective uid that neither its group
// nor others may write (FileIdentity::own).
bool IsOwnFile(const struct stat& status);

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
