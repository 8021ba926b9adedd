/*
 * Checks a published release much as an application would meet it, and tells what is wrong through
 * the caller's callbacks. CheckRelease walks the roots from the installed one, fetches the index
 * under the root it reached, judges times and names, compares a local folder if one is given, and
 * last downloads what the index lists through FileQueue. It ends early when the index is refused
 * or the download folder cannot be made; other problems are counted and the check goes on.
 * LoadTrustedRoot reads a root to start from, and FileBaseUrl turns a local folder into a base
 * URL.
 */
#include "release_check.hpp"

#include "manifest_writer.hpp"
#include "platform/platform.hpp"
#include "release_index_writer.hpp"
#include "update/download_url.hpp"
#include "update/minisign.hpp"
#include "update/entry_path.hpp"
#include "update/release_fetch.hpp"
#include "update/release_index.hpp"
#include "update/root_chain.hpp"
#include "update/update_report.hpp"
#include "update/utc_time.hpp"
#include "update/sha256.hpp"
#include "update/wide_text.hpp"
#include "update/zstd_decoder.hpp"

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
// native() is wide on Windows and narrow elsewhere; this overload lets FileBaseUrl call WideOf on
// either, and goes unused where paths are narrow.
[[maybe_unused]] std::wstring WideOf(const std::wstring& native) { return native; }

// Hands out one download per listed file and per form of a file (a version 2 index), and
// judges each as it arrives: a file by its length and SHA-256; a form by its own, and a
// compressed form also by what it decodes to, which must be its file. A patch cannot be
// decoded without the earlier file it was made from, which the release does not hold.
class FileQueue final : public platform::DownloadQueue {
public:
    // `index` and `problem` are kept by reference, so both must outlive the queue. The sizes are
    // added up here because the message about a full disk needs the total, whichever download
    // meets it.
    FileQueue(const update::ReleaseIndex& index, std::wstring baseUrl, fs::path scratch,
              const std::function<void(const std::string&)>& problem)
        : index_(index), baseUrl_(std::move(baseUrl)), scratch_(std::move(scratch)),
          problem_(problem) {
        for (std::size_t position = 0; position < index_.size(); ++position) {
            releaseBytes_ += index_.FileAt(position).length;
            std::size_t first = 0;
            std::size_t count = 0;
            index_.FormsOf(position, first, count);
            for (std::size_t form = first; form < first + count; ++form)
                releaseBytes_ += index_.FormAt(form).travels.length;
        }
    }

    // Walks the index with two cursors: position_ picks the file, form_ what to fetch of it. A
    // file whose forms start at 5 and number 2 gives three requests: form_ 0 is the file itself,
    // form_ 1 is form 5 and form_ 2 is form 6. Returns false once every file has had its turn.
    bool Next(platform::DownloadRequest& request) override {
        if (position_ == index_.size()) return false;
        std::size_t first = 0;
        std::size_t count = 0;
        index_.FormsOf(position_, first, count);
        Running running;
        running.filePosition = position_;
        std::string path;
        if (form_ == 0) {
            path = std::string(index_.PathAt(position_));
            running.expected = index_.FileAt(position_);
            running.shown = path;
        } else {
            running.form = first + form_ - 1;
            const update::IndexedForm& form = index_.FormAt(running.form);
            path = std::string(index_.FormPathAt(running.form));
            running.expected = form.travels;
            running.shown = path + " (" +
                            (form.kind == update::IndexedForm::Kind::kPatch ? "a patch"
                                                                            : "the compressed form") +
                            " of " + std::string(index_.PathAt(position_)) + ")";
        }
        // form_ equals count at the file's last download, or at once for a file without forms (0
        // == 0); then the next file starts again from 0.
        if (form_ == count) {
            ++position_;
            form_ = 0;
        } else {
            ++form_;
        }
        request.id = next_++;
        request.url = update::DownloadUrl(baseUrl_, WideOf(path));
        // The target is named by the request's number, not by its path in the release, so no
        // subfolders are needed and a file and its forms cannot collide.
        request.target = scratch_ / std::to_string(request.id);
        // Must be read before `running` is moved into the map below. A download that comes out
        // shorter than this limit is caught by Judged.
        request.maxBytes = running.expected.length;
        running_.emplace(request.id, std::move(running));
        return true;
    }

    // Only keeps the explanation; Finished takes it up, so this must be called before Finished for
    // the same download.
    void Explained(const platform::DownloadRequest&, const platform::DownloadFailure& failure) override {
        explained_ = failure;
    }

    // Takes a download's result, reports at most one problem for it and removes its file. The
    // request must be one that Next handed out and that has not finished yet, as its entry is
    // looked up by id and used at once.
    void Finished(const platform::DownloadRequest& request, platform::Status result) override {
        // Taking the explanation also clears it, so that a later failure without one is not blamed
        // on this download's certificate or HTTP status.
        const platform::DownloadFailure why = std::exchange(explained_, platform::DownloadFailure{});
        const auto found = running_.find(request.id);
        // Copied, because erasing the entry destroys the original while the messages below still
        // need it.
        const Running file = found->second;
        running_.erase(found);
        if (result != 0 && platform::IsDiskFull(result)) {
            // The check's own disk, not the release: say what it needs to hold.
            std::uint64_t free = 0;
            const bool known = platform::FreeSpace(scratch_, free) == 0;
            Problem(file.shown, "the disk of the check's scratch folder " + scratch_.string() +
                                    " is full (" + SystemMessage(result) + "): the release needs " +
                                    std::to_string(releaseBytes_) + " bytes, this file " +
                                    std::to_string(file.expected.length) +
                                    (known ? ", " + std::to_string(free) + " are free" : "") +
                                    " (TMPDIR names where the check downloads)");
        } else if (result != 0) {
            // The most telling cause wins: a refused certificate, then an HTTP status, and the
            // bare system error only when neither was explained.
            const std::string cause =
                why.certificate     ? "the server's TLS certificate is refused: " + why.reason
                : why.httpStatus != 0 ? "the server answered HTTP " + std::to_string(why.httpStatus) +
                                            " for " + why.url
                                      : SystemMessage(result);
            Problem(file.shown, "the download failed (" + cause + "); the index gives it " +
                                    std::to_string(file.expected.length) + " bytes");
        } else if (Judged(file, request.target) && file.form != kNoForm &&
                   index_.FormAt(file.form).kind == update::IndexedForm::Kind::kCompressed) {
            // Reached only when the compressed bytes match the index, so a failure here means that
            // the form was listed correctly but does not decode to its file. The decoded copy has
            // a name of its own beside the download and goes as soon as it is judged.
            const fs::path decoded = scratch_ / (std::to_string(request.id) + ".decoded");
            const update::Outcome decodedForm = update::DecodeForm(
                request.target, {}, index_.FileAt(file.filePosition), decoded);
            if (decodedForm.failed()) Problem(file.shown, decodedForm.code.message());
            boost::system::error_code ignored;
            fs::remove(decoded, ignored);
        }
        // Done for failed downloads too, so finished files do not pile up to the size of the whole
        // release. A failed removal is not counted, as it says nothing about the release.
        boost::system::error_code ignored;
        fs::remove(request.target, ignored);
    }

    std::uint64_t problems() const { return problems_; }

private:
    // The largest size_t, which no position of a form reaches, marks a download that is the file
    // itself.
    static constexpr std::size_t kNoForm = static_cast<std::size_t>(-1);
    struct Running {
        std::size_t filePosition = 0;
        std::size_t form = kNoForm;
        std::string shown;
        update::IndexedFile expected;
    };

    // Whether the download holds what the index gives it; otherwise says why not.
    bool Judged(const Running& file, const fs::path& target) {
        update::Sha256Digest digest{};
        std::uint64_t length = 0;
        // A status other than 0 means the file could not be read. The length is compared before
        // the digest, since a wrong length tells more than a wrong hash; each failure gives one
        // message.
        if (const platform::Status read = update::Sha256OfFile(target, digest, length)) {
            Problem(file.shown,
                    "cannot be read back after its download (" + SystemMessage(read) + ")");
        } else if (length != file.expected.length) {
            Problem(file.shown, "is " + std::to_string(length) + " bytes long; the index gives " +
                                    std::to_string(file.expected.length));
        } else if (digest != file.expected.sha256) {
            Problem(file.shown, "has SHA-256 " + update::HexDigest(digest) + "; the index gives " +
                                    update::HexDigest(file.expected.sha256));
        } else {
            return true;
        }
        return false;
    }

    // Counts here and calls the callback directly, past CheckRelease's own counter, so
    // CheckRelease must add problems() at the end.
    void Problem(const std::string& path, const std::string& what) {
        ++problems_;
        problem_(path + ": " + what);
    }

    const update::ReleaseIndex& index_;
    std::wstring baseUrl_;
    fs::path scratch_;
    const std::function<void(const std::string&)>& problem_;
    // position_ and form_ together name the download that Next will hand out, not one that is
    // running.
    std::size_t position_ = 0;
    std::size_t form_ = 0;  // 0 for the file itself, then its forms from 1 on
    std::size_t next_ = 0;
    // An entry lives from Next to Finished. Looking it up by request id lets downloads finish in
    // another order than they started.
    std::map<std::size_t, Running> running_;
    std::uint64_t problems_ = 0;
    std::uint64_t releaseBytes_ = 0;  // every file and form the index lists
    platform::DownloadFailure explained_;  // of the download about to be finished
};

// Escapes the characters that would change how a URL is split or decoded, and turns backslashes
// into slashes. Each character of the path is looked at once, so an added percent sign is not
// escaped again: "50%#1" becomes "50%25%231".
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
        // "/rel/." loses its dot, then its slash, and ends as "/rel"; "/rel." keeps its dot, since
        // no slash stands before it. The size test keeps a lone "/" and makes the look at the
        // character before the last one valid.
        path.pop_back();
    }
    // A drive letter's path takes a slash before it: file:///C:/rel/.
    if (path.empty() || path.front() != L'/') path.insert(path.begin(), L'/');
    return L"file://" + path + L"/";
}

// Accepts either of two formats: a public key, from which a root is made, or a root file. The key
// is tried first. On false, `problem` says why, and `root` must not be used.
bool LoadTrustedRoot(const fs::path& trusted, update::UpdateRoot& root, std::string& problem) {
    std::string text;
    if (!update::ReadSmallFile(trusted, text, update::kMaxRootBytes)) {
        problem = trusted.string() + ": cannot be read (missing, or larger than 64 KiB)";
        return false;
    }
    update::PublicKey key;
    if (update::ParsePublicKey(text, key)) {
        root = update::RootFromKey(key);
        return true;
    }
    if (!update::ParseUpdateRoot(text, root, problem)) {
        // `problem` already holds the parser's reason; the new text is built around it before it
        // is overwritten.
        problem = trusted.string() + ": not a minisign public key file the updater can read, nor a "
                  "root (" + problem + ")";
        return false;
    }
    return true;
}

ReleaseCheck CheckRelease(const std::wstring& baseUrl, const update::UpdateRoot& installed,
                          const fs::path& scratch, const CheckNote& problem,
                          const CheckNote& warning, const fs::path& folder, Roots roots,
                          SkippedNames skipped) {
    ReleaseCheck check;
    // Problems found in this function go through here, so that the count and the messages stay in
    // step. Warnings do not count.
    const auto report = [&](const std::string& what) {
        ++check.problems;
        problem(what);
    };
    // Two weeks leave time to publish the next root or index before applications refuse.
    constexpr std::uint64_t kWarningSeconds = 14 * 24 * 3600;
    const std::uint64_t now = update::UtcNow();
    // The two weeks, 1209600 seconds, are added in Unix time and turned back into a stamp, so that
    // `soon` can be compared with the stamps of roots and index.
    const std::uint64_t soon =
        update::UtcStampFromUnixSeconds(update::UnixSecondsFromUtcStamp(now) + kWarningSeconds);

    update::RootWalk walk;
    // Stands as the result when the roots are not walked: the index is then judged under the
    // installed root.
    walk.root = installed;
    if (roots == Roots::kWalked) {
        walk = update::WalkRoots(scratch, baseUrl, installed, {},
                                 [&](const update::UpdateRoot&) { ++check.rootsTaken; });
    }
    // A stopped walk does not end the check: the index is still judged, under the last root that
    // was taken.
    if (walk.stoppedAt) {
        std::string what = "update_roots/" + std::to_string(*walk.stoppedAt) + ": " + walk.stopReason;
        if (walk.status != 0) what += " (" + SystemMessage(walk.status) + ")";
        // An application stays on the root before it; the vendor must know either way.
        report(what + "; applications stay on root " + std::to_string(walk.root.version));
    }
    check.rootVersion = walk.root.version;
    if (walk.root.expires) {
        const std::string when = update::ShownUtcStamp(*walk.root.expires);
        // Tested before `soon`, because an expired root also lies before that and would otherwise
        // get only a warning.
        if (update::RootExpired(walk.root, now)) {
            report("root " + std::to_string(walk.root.version) + " expired at " + when +
                   ": applications refuse every release until the next root is published");
        } else if (*walk.root.expires < soon) {
            warning("root " + std::to_string(walk.root.version) + " expires at " + when +
                    ", within 14 days: publish the next root before then");
        }
    }

    std::string text;
    update::IndexBinding binding;
    if (folder.empty()) binding.base = baseUrl;
    const update::IndexFetch fetched =
        update::FetchReleaseIndex(scratch, baseUrl, walk.root, {}, &text, binding);
    // Noted before the refusal is handled, so that the result gives the number of signers for a
    // refused index too.
    check.signers = fetched.signers.size();
    if (!fetched.fetched()) {
        // The updater's own words for the refusal, so that the check and the report of an
        // application that meets the same release say the same.
        const update::Outcome& refused = fetched.outcome;
        std::string what = update::DescribeOutcome(refused);
        if (refused.code == update::MakeErrorCode(update::Refusal::kOtherRelease)) {
            what = "update_index belongs to a release published at another base URL: it names " +
                   fetched.base + ", checked at " + update::DownloadUrl(baseUrl, L"");
        }
        if (refused.code == update::MakeErrorCode(update::Refusal::kIndexNotSigned)) {
            what += "; judged under root " + std::to_string(walk.root.version) + ", which needs " +
                    std::to_string(walk.root.releaseThreshold) + " of its " +
                    std::to_string(walk.root.releaseKeys.size()) + " release keys";
        }
        report(what);
        // Without an index there is nothing to compare or download; indexFetched is set only
        // further down, so the caller can tell this case.
        return check;
    }
    // The index's own times, judged as the root's are.
    if (const update::IndexHeader& header = fetched.index->header(); !header.valid.empty()) {
        const std::string until = update::ShownUtcStamp(header.validUntil);
        // Both ends belong to the valid time: at exactly validUntil or validFrom nothing is
        // reported as refused. Even an index outside its time goes on to the downloads, so that
        // one run shows the other problems as well.
        if (now > header.validUntil) {
            report("update_index expired at " + until + ": applications refuse it");
        } else if (now < header.validFrom) {
            report("update_index is valid only from " + update::ShownUtcStamp(header.validFrom) +
                   ": applications refuse it until then");
        } else if (header.validUntil < soon) {
            warning("update_index expires at " + until +
                    ", within 14 days: publish the next index before then");
        }
    }
    check.indexFetched = true;
    check.sequence = fetched.sequence;
    check.base = fetched.base;
    check.channel = fetched.index->header().channel;
    check.rollout = fetched.index->header().rollout;
    if (check.rollout == "0")
        warning("update_index says rollout 0: no application takes this release until it is "
                "signed again with a higher share");
    check.files = fetched.index->size();
    for (std::size_t position = 0; position < check.files; ++position) {
        // Only the files' own lengths count here; forms are merely numbered. A file of 100 bytes
        // with a compressed form of 40 adds 100 to check.bytes but 140 to the queue's
        // releaseBytes_.
        check.bytes += fetched.index->FileAt(position).length;
        std::size_t first = 0;
        std::size_t count = 0;
        fetched.index->FormsOf(position, first, count);
        check.forms += count;
    }

    const fs::path files = scratch / "files";
    boost::system::error_code error;
    // A folder that already exists is not an error.
    fs::create_directories(files, error);
    if (error) {
        report(files.string() + ": cannot be made (" + error.message() + ")");
        return check;
    }
    // Names an application skips whatever the index says: the updater's own, and those
    // Windows opens as devices.
    const auto skippedName = [&](const std::string& what) {
        // The caller chooses whether such a name makes the release fail: as a warning it leaves
        // check.problems unchanged.
        if (skipped == SkippedNames::kWarned) {
            warning(what);
        } else {
            report(what);
        }
    };
    for (std::size_t position = 0; position < check.files; ++position) {
        const std::string path(fetched.index->PathAt(position));
        const std::wstring entry = WideOf(path);
        if (update::NamesUpdaterFile(entry)) {
            skippedName(path + ": " + update::MakeErrorCode(update::Refusal::kUpdatersOwnName).message() +
                   ", which applications skip: remove it from the release folder");
        } else if (update::NamesDevice(entry)) {
            skippedName(path + ": " + update::MakeErrorCode(update::Refusal::kDeviceName).message() +
                   ", which applications skip: rename it");
        }
    }
    if (!folder.empty()) {
        try {
            // Looks one way only, from the folder to the index. The other way is left to the
            // downloads, where a listed file missing at the base URL fails. If the folder cannot
            // be listed, the exception becomes one problem and the downloads still run.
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

    FileQueue queue(*fetched.index, baseUrl, files, problem);
    const platform::Status ran = platform::DownloadAll(queue);
    check.problems += queue.problems();
    // Concerns the run as a whole; failures of single downloads were already reported by the
    // queue.
    if (ran != 0) report("the downloads could not run (" + SystemMessage(ran) + ")");
    return check;
}

}  // namespace vlto::manifest
