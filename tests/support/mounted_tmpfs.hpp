// A tmpfs mounted at a directory for as long as the object lives, for the cases that need
// a file system of their own: a small one that fills up, or a second one beside the
// temporary directory's. Mounting needs root (CI runs as root); a case that cannot mount
// skips with why().
#pragma once

#include <boost/filesystem/path.hpp>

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

}  // namespace vlto::test
