// Which file stands at a name, and whether only this process's user can have written it.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vlto::platform {

const int kNothingThere = ENOENT;

bool IsOwnFile(const struct stat& status) {
    // The updater never changes its user: asked once, not once per file.
    static const uid_t self = ::geteuid();
    // Group write counts as others' write: the group may hold other users.
    return S_ISREG(status.st_mode) && status.st_uid == self &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

FileIdentity IdentityOf(const struct stat& status) {
    FileIdentity identity;
    identity.volume = static_cast<std::uint64_t>(status.st_dev);
    identity.file = static_cast<std::uint64_t>(status.st_ino);
    identity.own = IsOwnFile(status);
    return identity;
}

}  // namespace

namespace native {

Status IdentifyFile(const fs::path& file, FileIdentity& identity) {
    identity = FileIdentity{};
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) return errno == ENOTDIR ? kNothingThere : errno;
    identity = IdentityOf(status);
    return 0;
}

Status ReadOwnFile(const fs::path& file, std::size_t maxBytes, std::string& content,
                   FileIdentity& identity) {
    content.clear();
    identity = FileIdentity{};
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        // A link at the name is something that stands there, and nobody's own file.
        if (errno == ELOOP) return native::IdentifyFile(file, identity);
        return errno == ENOTDIR ? kNothingThere : errno;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return errno;
    identity = IdentityOf(status);
    if (!identity.own) return 0;
    if (static_cast<std::uint64_t>(status.st_size) > maxBytes) return EFBIG;
    // Read to the end, not to the size seen: only this user can change the file, but a
    // file of the owner's that grew since is read whole or refused whole.
    content.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t total = 0;
    for (;;) {
        if (total == content.size()) {
            if (content.size() > maxBytes) {
                content.clear();
                return EFBIG;
            }
            content.resize(content.size() * 2);
        }
        const ssize_t received = ::read(fd.get(), &content[total], content.size() - total);
        if (received < 0) {
            if (errno == EINTR) continue;
            const Status error = errno;
            content.clear();
            return error;
        }
        if (received == 0) break;
        total += static_cast<std::size_t>(received);
    }
    if (total > maxBytes) {
        content.clear();
        return EFBIG;
    }
    content.resize(total);
    return 0;
}

}  // namespace native
}  // namespace vlto::platform
