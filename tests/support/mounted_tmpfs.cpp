#include "support/mounted_tmpfs.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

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

std::uint64_t FreeBytes(const boost::filesystem::path& where) {
    struct statvfs status {};
    if (::statvfs(where.c_str(), &status) != 0) return 0;
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

// Fills the file system at `where` with a file of its own until only `bytes` stay free.
void LeaveFree(const boost::filesystem::path& where, std::uint64_t bytes) {
    const std::uint64_t free = FreeBytes(where);
    ASSERT_GT(free, bytes);
    std::ofstream filler((where / "filler").string(), std::ios::binary);
    const std::string block(4096, '\0');
    for (std::uint64_t left = free - bytes; left > 0;) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        filler.write(block.data(), static_cast<std::streamsize>(size));
        left -= size;
    }
    filler.close();
    ASSERT_TRUE(filler) << "the filler did not fit";
}

}  // namespace vlto::test
