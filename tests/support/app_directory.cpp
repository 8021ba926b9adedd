/*
 * Sets up an installed application and a signed release side by side in one temporary folder, and
 * lets a test change either. Install writes below app_ and Publish below release_, both resolving
 * entries through Under. Publish and Seal share sequence_ and sign the release again, so the index
 * follows the files. The constructor signs nothing: a test that needs an index calls one of the
 * two first.
 */
#include "support/app_directory.hpp"

#include "manifest_writer.hpp"
#include "platform/platform.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace vlto::test {

fs::path Under(const fs::path& root, const std::string& utf8Entry) {
    // Test entries are UTF-8 on POSIX, where file names are bytes.
    return root / fs::path(utf8Entry);
}

std::string TreeBesidesTheLock(const fs::path& app) {
    std::string tree = SnapshotTree(app);
    // Matches only when nothing stands between the space and the newline.
    const std::string lock = "F update_lock \n";
    const std::size_t at = tree.find(lock);
    EXPECT_NE(at, std::string::npos) << "no lock file in " << app;
    if (at != std::string::npos) tree.erase(at, lock.size());
    // The report of the pass, whatever it says: its own tests read it.
    const std::size_t report = tree.find("F update_report ");
    // The report may span lines, so it ends where the nearest following entry starts, or at the
    // end of the tree. "F update_report a\nb\nF x" leaves "F x". Unlike the lock, a missing report
    // is accepted.
    if (report != std::string::npos) {
        std::size_t end = tree.size();
        for (const char* next : {"\nD ", "\nF "}) {
            const std::size_t found = tree.find(next, report);
            if (found != std::string::npos && found + 1 < end) end = found + 1;
        }
        tree.erase(report, end - report);
    }
    return tree;
}

// The other paths derive from root_, which is declared first and so is built first and destroyed
// last, after the server.
AppDirectory::AppDirectory(const std::string& appFolder)
    : root_("vlto-app"),
      app_(Under(root_.path(), appFolder)),
      release_(root_.path() / "release"),
      key_(root_.path() / "keys") {
    platform::InitializePaths();
    fs::create_directories(app_);
    fs::create_directories(release_);
    fs::copy_file(key_.publicKeyFile(), app_ / "update_key.pub");
}

HttpServer& AppDirectory::server() {
    if (!server_) server_ = std::make_unique<HttpServer>(release_);
    return *server_;
}

std::wstring AppDirectory::BaseUrl() {
    return server().WideUrl();
}

void AppDirectory::Install(const std::string& entry, const std::string& content) {
    WriteFile(Under(app_, entry), content);
}

void AppDirectory::Publish(const std::string& entry, const std::string& content) {
    const fs::path file = Under(release_, entry);
    WriteFile(file, content);
    key_.SignRelease(release_, sequence_);
}

void AppDirectory::Seal(std::uint64_t sequence) {
    // Kept for later calls: after Seal(7), Publish signs as 7 again, not 8.
    sequence_ = sequence;
    key_.SignRelease(release_, sequence_);
}

std::string AppDirectory::Installed(const std::string& entry) const {
    return ReadFile(Under(app_, entry));
}

bool AppDirectory::IsInstalled(const std::string& entry) const {
    return fs::is_regular_file(Under(app_, entry));
}

void AppDirectory::WriteManifest(const std::wstring& baseUrl,
                                 const std::vector<std::wstring>& entries) {
    // The base URL must come first; the entries follow in the caller's order.
    std::vector<std::u16string> strings{manifest::Utf16FromWide(baseUrl)};
    for (const std::wstring& entry : entries) strings.push_back(manifest::Utf16FromWide(entry));
    WriteFile(manifest(), manifest::ManifestBytes(strings));
}

}  // namespace vlto::test
