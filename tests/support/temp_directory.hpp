// A fresh directory under the system's temporary directory, removed with its contents
// when the object goes.
#pragma once

#include <boost/filesystem/path.hpp>

#include <optional>
#include <string>

namespace vlto::test {

namespace fs = boost::filesystem;

class TempDirectory {
public:
    explicit TempDirectory(const std::string& prefix = "vlto-test");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Whole-file helpers for test data: bytes in, bytes out.
void WriteFile(const fs::path& file, const std::string& bytes);
std::string ReadFile(const fs::path& file);
// A file's content, or nothing when no regular file is there (a link to one counts).
std::optional<std::string> ContentOf(const fs::path& file);
// A digest of a directory tree: every path under it with its type and content, sorted,
// so two snapshots compare equal exactly when nothing in the tree changed.
std::string SnapshotTree(const fs::path& root);

}  // namespace vlto::test
