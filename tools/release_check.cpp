#include "release_check.hpp"

#include "manifest_writer.hpp"
#include "platform/platform.hpp"
#include "release_index_writer.hpp"
#include "update/download_url.hpp"
#include "update/minisign.hpp"
#include "update/release_fetch.hpp"
#include "update/release_index.hpp"
#include "update/sha256.hpp"
#include "update/wide_text.hpp"

#include <boost/filesystem/operations.hpp>

#include <exception>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

namespace vlto::manifest {
namespace {

namespace fs = boost::filesystem;

std::string SystemMessage(platform::Status status) {
    return "system error " + std::to_string(status) + ": " +
           std::system_category().message(status);
}

// The wide form of a path as the system names it.
std::wstring WideOf(const std::string& utf8) { return update::WideFromUtf16(Utf16FromUtf8(utf8)); }
[[maybe_unused]] std::wstring WideOf(const std::wstring& native) { return native; }

// The file lines of an index text that has parsed: its path, one at a time.
class IndexedPaths {
public:
    explicit IndexedPaths(std::string_view text) : text_(text) {
        // The two header lines.
        at_ = text_.find('\n', text_.find('\n') + 1) + 1;
    }
    bool Next(std::string_view& path) {
        while (at_ < text_.size()) {
            const std::size_t end = text_.find('\n', at_);
            const std::string_view line = text_.substr(at_, end - at_);
            at_ = end + 1;
            // A form line (`zstd …`, `patch …`) names no file of the release.
            if (line[0] < '0' || line[0] > '9') continue;
            // LENGTH SP DIGEST SP PATH, with the digest 64 hex digits long.
            path = line.substr(line.find(' ') + 1 + 64 + 1);
            return true;
        }
        return false;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Hands out one download per listed file and judges each as it arrives.
class FileQueue final : public platform::DownloadQueue {
public:
    FileQueue(const update::ReleaseIndex& index, std::string_view text, std::wstring baseUrl,
              fs::path scratch, const std::function<void(const std::string&)>& problem)
        : index_(index), paths_(text), baseUrl_(std::move(baseUrl)), scratch_(std::move(scratch)),
          problem_(problem) {}

    bool Next(platform::DownloadRequest& request) override {
        std::string_view path;
        if (!paths_.Next(path)) return false;
        const update::IndexedFile* indexed = index_.Find(path);
        request.id = next_++;
        request.url = update::DownloadUrl(baseUrl_, WideOf(std::string(path)));
        request.target = scratch_ / std::to_string(request.id);
        request.maxBytes = indexed->length;
        running_.emplace(request.id, Running{std::string(path), indexed});
        return true;
    }

    void Finished(const platform::DownloadRequest& request, platform::Status result) override {
        const auto found = running_.find(request.id);
        const Running file = found->second;
        running_.erase(found);
        if (result != 0) {
            Problem(file.path, "the download failed (" + SystemMessage(result) +
                                   "); the index gives it " +
                                   std::to_string(file.indexed->length) + " bytes");
        } else {
            update::Sha256Digest digest{};
            std::uint64_t length = 0;
            if (const platform::Status read = update::Sha256OfFile(request.target, digest, length)) {
                Problem(file.path, "cannot be read back after its download (" +
                                       SystemMessage(read) + ")");
            } else if (length != file.indexed->length) {
                Problem(file.path, "is " + std::to_string(length) + " bytes long; the index gives " +
                                       std::to_string(file.indexed->length));
            } else if (digest != file.indexed->sha256) {
                Problem(file.path, "has SHA-256 " + update::HexDigest(digest) +
                                       "; the index gives " +
                                       update::HexDigest(file.indexed->sha256));
            }
        }
        boost::system::error_code ignored;
        fs::remove(request.target, ignored);
    }

    std::uint64_t problems() const { return problems_; }

private:
    struct Running {
        std::string path;
        const update::IndexedFile* indexed = nullptr;
    };

    void Problem(const std::string& path, const std::string& what) {
        ++problems_;
        problem_(path + ": " + what);
    }

    const update::ReleaseIndex& index_;
    IndexedPaths paths_;
    std::wstring baseUrl_;
    fs::path scratch_;
    const std::function<void(const std::string&)>& problem_;
    std::size_t next_ = 0;
    std::map<std::size_t, Running> running_;
    std::uint64_t problems_ = 0;
};

std::wstring EscapedForUrl(const std::wstring& path) {
    std::wstring escaped;
    for (wchar_t c : path) {
        if (c == L'%') {
            escaped += L"%25";
        } else if (c == L'#') {
            escaped += L"%23";
        } else if (c == L'?') {
            escaped += L"%3F";
        } else {
            escaped += c == L'\\' ? L'/' : c;
        }
    }
    return escaped;
}

}  // namespace

std::wstring FileBaseUrl(const fs::path& folder) {
    std::wstring path = EscapedForUrl(WideOf(fs::absolute(folder).lexically_normal().native()));
    // A folder named with a trailing separator ends in "/." once normal.
    while (path.size() > 1 && (path.back() == L'/' || path.back() == L'.') &&
           (path.back() == L'/' || path[path.size() - 2] == L'/')) {
        path.pop_back();
    }
    // A drive letter's path takes a slash before it: file:///C:/rel/.
    if (path.empty() || path.front() != L'/') path.insert(path.begin(), L'/');
    return L"file://" + path + L"/";
}

ReleaseCheck CheckRelease(const std::wstring& baseUrl, const fs::path& trustedKey,
                          const fs::path& scratch,
                          const std::function<void(const std::string&)>& problem,
                          const fs::path& folder) {
    ReleaseCheck check;
    const auto report = [&](const std::string& what) {
        ++check.problems;
        problem(what);
    };

    // The key is read here as the updater reads it, so that a key that cannot serve is
    // named as the cause rather than the signature.
    std::string keyText;
    update::PublicKey key;
    if (!update::ReadSmallFile(trustedKey, keyText, 64 * 1024) ||
        !update::ParsePublicKey(keyText, key)) {
        report(trustedKey.string() + ": not a minisign public key file the updater can read");
        return check;
    }

    std::string text;
    const update::IndexFetch fetched =
        update::FetchReleaseIndex(scratch, baseUrl, trustedKey, {}, &text);
    if (!fetched.fetched()) {
        std::string what = update::IndexFetchProblem(fetched.step);
        if (fetched.status != 0) what += " (" + SystemMessage(fetched.status) + ")";
        report(what);
        return check;
    }
    check.indexFetched = true;
    check.sequence = fetched.sequence;
    check.files = fetched.index->size();
    IndexedPaths paths(text);
    for (std::string_view path; paths.Next(path);) check.bytes += fetched.index->Find(path)->length;

    const fs::path files = scratch / "files";
    boost::system::error_code error;
    fs::create_directories(files, error);
    if (error) {
        report(files.string() + ": cannot be made (" + error.message() + ")");
        return check;
    }
    if (!folder.empty()) {
        try {
            for (const std::string& path : ReleaseFolderPaths(folder)) {
                if (fetched.index->Find(path) == nullptr) {
                    report(path + ": in the folder, but update_index does not list it (added "
                                  "after the index was written? index and sign the folder again)");
                }
            }
        } catch (const std::exception& error) {
            report(error.what());
        }
    }

    FileQueue queue(*fetched.index, text, baseUrl, files, problem);
    const platform::Status ran = platform::DownloadAll(queue);
    check.problems += queue.problems();
    if (ran != 0) report("the downloads could not run (" + SystemMessage(ran) + ")");
    return check;
}

}  // namespace vlto::manifest
