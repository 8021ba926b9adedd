// A tmpfs mounted at a directory for as long as the object lives, for the cases that need
// a file system of their own: a small one that fills up, or a second one beside the
// temporary directory's. Mounting needs root (CI runs as root); a case that cannot mount
// skips with why().
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace vlto::test {

class MountedTmpfs {
public:
    // `options` as mount(8) takes them, "size=64k" for instance. The directory is made
    // when missing.
    MountedTmpfs(const boost::filesystem::path& directory, const std::string& options);
    ~MountedTmpfs();
    MountedTmpfs(const MountedTmpfs&) = delete;
    MountedTmpfs& operator=(const MountedTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    // The system's reason when it could not be mounted.
    std::string why() const;

private:
    boost::filesystem::path directory_;
    bool mounted_ = false;
    int error_ = 0;
};

// The bytes an unprivileged writer may still use on the file system that holds `where`; 0
// when it cannot be told.
std::uint64_t FreeBytes(const boost::filesystem::path& where);

// Fills the file system that holds `where` with a file of its own, `where`/filler, until
// only `bytes` stay free. A test failure when it cannot.
void LeaveFree(const boost::filesystem::path& where, std::uint64_t bytes);

}  // namespace vlto::test
