#include "support/mounted_tmpfs.hpp"

#include <boost/filesystem/operations.hpp>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace vlto::test {

MountedTmpfs::MountedTmpfs(const boost::filesystem::path& directory, const std::string& options)
    : directory_(directory) {
    boost::filesystem::create_directories(directory);
    mounted_ = ::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
}

MountedTmpfs::~MountedTmpfs() {
    // Detached, so that a program the case started and left in the directory cannot keep
    // the mount alive beyond it.
    if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
}

std::string MountedTmpfs::why() const {
    return std::strerror(error_);
}

}  // namespace vlto::test
