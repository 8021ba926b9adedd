// An application directory in a temporary folder, with a release served beside it:
// what most update tests start from.
#pragma once

#include "support/http_server.hpp"
#include "support/signing_key.hpp"
#include "support/temp_directory.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vlto::test {

class AppDirectory {
public:
    // Makes <tmp>/app (the application directory, holding update_key.pub) and
    // <tmp>/release (served over HTTP), and a signing key whose public half is installed.
    // `appFolder` (UTF-8) names the application directory instead of "app", for paths
    // with spaces or characters outside ASCII.
    explicit AppDirectory(const std::string& appFolder = "app");

    const fs::path& app() const { return app_; }
    const fs::path& release() const { return release_; }
    const SigningKey& key() const { return key_; }
    HttpServer& server();   // started on first use
    std::wstring BaseUrl(); // the server's URL of the release folder

    // Writes an installed file (UTF-8 relative path, `/` separated).
    void Install(const std::string& entry, const std::string& content);
    // Puts a file into the release folder and signs the release's index again, with the
    // sequence number of the last Seal (1 until then).
    void Publish(const std::string& entry, const std::string& content);
    // Writes and signs the release's index again, as the release numbered `sequence`.
    void Seal(std::uint64_t sequence);
    std::string Installed(const std::string& entry) const;
    bool IsInstalled(const std::string& entry) const;

    // Writes update_self as the application's Windows writer does.
    void WriteManifest(const std::wstring& baseUrl, const std::vector<std::wstring>& entries);
    fs::path manifest() const { return app_ / "update_self"; }

private:
    TempDirectory root_;
    fs::path app_;
    fs::path release_;
    SigningKey key_;
    std::uint64_t sequence_ = 1;
    std::unique_ptr<HttpServer> server_;
};

// The tree of an application directory as SnapshotTree gives it, without the report that
// every pass writes and the lock file that any pass leaves there (it is never deleted: deleting a lock file lets two processes
// lock two different files). Fails the test when there is no lock file.
std::string TreeBesidesTheLock(const fs::path& app);

// The UTF-8 path of a relative entry under `root`.
fs::path Under(const fs::path& root, const std::string& utf8Entry);

}  // namespace vlto::test
