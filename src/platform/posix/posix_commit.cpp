// The POSIX side of the calls a release's commit needs beyond plain files: keeping the old
// file aside, and the system's text for an error code.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix_files.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlto::platform {

namespace native {

Status KeepAside(const fs::path& targetName, const fs::path& asideName) {
    ParentDirectory target;
    ParentDirectory aside;
    if (const Status opened = OpenParents(targetName, asideName, target, aside)) return opened;
    // A second name for the same file: the installed name never goes missing, and the
    // old content costs no copy. A link at the name is linked as itself, never followed.
    if (::linkat(target.at(), target.name.c_str(), aside.at(), aside.name.c_str(), 0) == 0) return 0;
    const int error = errno;
    // Only a file is kept aside: a directory where the release has a file stays, and the
    // rename in fails as it would have without this step.
    struct stat status {};
    if (::fstatat(target.at(), target.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode)) {
        return EISDIR;
    }
    // File systems without hard links (FAT, some network shares) still rename.
    if (error != EPERM && error != EXDEV && error != EMLINK && error != ENOTSUP) return error;
    if (::renameat(target.at(), target.name.c_str(), aside.at(), aside.name.c_str()) != 0)
        return errno;
    return 0;
}

Status Move(const fs::path& fromName, const fs::path& toName) {
    ParentDirectory from;
    ParentDirectory to;
    if (const Status opened = OpenParents(fromName, toName, from, to)) return opened;
    if (::renameat(from.at(), from.name.c_str(), to.at(), to.name.c_str()) != 0) return errno;
    return 0;
}

}  // namespace native

std::string SystemMessage(Status status) {
    char buffer[256];
    // The GNU strerror_r returns its text, which need not be in the buffer.
    const char* text = ::strerror_r(status, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(status);
}

}  // namespace vlto::platform
