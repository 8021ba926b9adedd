/*
 * Gives tests throwaway directories and whole-file reading and writing in binary mode, so that
 * bytes pass unchanged. ReadFile throws when it cannot open a file. It underlies both ContentOf,
 * which turns a missing file into nullopt, and SnapshotTree, which flattens a tree into sorted
 * text.
 */
#include "support/temp_directory.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vlto::test {

TempDirectory::TempDirectory(const std::string& prefix)
    : path_(fs::temp_directory_path() / fs::unique_path(prefix + "-%%%%-%%%%-%%%%")) {
    fs::create_directories(path_);
}

TempDirectory::~TempDirectory() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    boost::system::error_code ignored;
    fs::remove_all(path_, ignored);
}

void WriteFile(const fs::path& file, const std::string& bytes) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file.string(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::optional<std::string> ContentOf(const fs::path& file) {
    if (!fs::is_regular_file(file)) return std::nullopt;
    return ReadFile(file);
}

std::string SnapshotTree(const fs::path& root) {
    std::vector<std::string> lines;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const fs::path& item = it->path();
        const std::string name = fs::relative(item, root).generic_string();
        // The status of the link itself, not of what it points to, so a dangling link is noted as
        // "L" and never opened.
        const fs::file_status status = fs::symlink_status(item);
        if (fs::is_symlink(status)) {
            lines.push_back("L " + name + " -> " + fs::read_symlink(item).string());
        } else if (fs::is_directory(status)) {
            lines.push_back("D " + name);
        } else {
            lines.push_back("F " + name + " " + ReadFile(item));
        }
    }
    // Directory iteration has no fixed order, so the sort is what makes two snapshots comparable.
    std::sort(lines.begin(), lines.end());
    std::string snapshot;
    for (const std::string& line : lines) snapshot += line + '\n';
    return snapshot;
}

}  // namespace vlto::test
