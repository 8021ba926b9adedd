#include "update/file_updater.hpp"

#include "platform/platform.hpp"
#include "update/download_url.hpp"
#include "update/entry_path.hpp"
#include "update/minisign.hpp"
#include "update/release_sequence.hpp"
#include "update/sha256.hpp"
#include "update/update_manifest.hpp"

#include <boost/filesystem/operations.hpp>

#include <exception>
#include <set>

namespace vlto::update {
namespace fs = boost::filesystem;

namespace {

const char kManifestName[] = "update_self";
const char kStagingDirectoryName[] = "update/";
const char kBackupDirectoryName[] = "update_backup";
const char kTrustedKeyName[] = "update_key.pub";
const char kTemporarySuffix[] = "up";
// The release index and its signature, at the base URL and in the staging directory.
const wchar_t kIndexName[] = L"update_index";
const wchar_t kIndexSignatureName[] = L"update_index.minisig";
// A minisign signature is a few hundred bytes.
constexpr std::uint64_t kMaxSignatureBytes = 64 * 1024;

// Whether `file` exists, in the sense that its status is neither an error nor not-found.
// A status query that fails for another reason (an access error, say) reports its code
// through `error`.
bool Exists(const fs::path& file, platform::Status& error) {
    boost::system::error_code code;
    const fs::file_status status = fs::status(file, code);
    error = 0;
    if (status.type() == fs::file_not_found) return false;
    if (code) {
        error = code.value();
        return false;
    }
    return status.type() != fs::status_error;
}

// Creates `directory` with every missing ancestor. Anything standing at its name, a file
// included, counts as existing: a copy into it then fails on its own.
platform::Status EnsureDirectory(const fs::path& directory) {
    if (directory.empty()) return 0;
    platform::Status error = 0;
    if (Exists(directory, error) || error != 0) return error;
    boost::system::error_code code;
    fs::create_directories(directory, code);
    return code.value();
}

// Strings of the manifest end at their first zero code unit.
std::wstring UpToFirstZero(const std::wstring& text) {
    return text.substr(0, text.find(L'\0'));
}

// Reads the list to its end without keeping it.
ManifestStatus CheckList(const fs::path& manifest) {
    UpdateManifestReader reader;
    if (const ManifestStatus opened = reader.Open(manifest); opened != ManifestStatus::kRead)
        return opened;
    for (std::wstring text; reader.Next(text);) {
    }
    return reader.status();
}

fs::path WithSuffix(fs::path path, const char* suffix) {
    path += suffix;
    return path;
}

// Whether `file` is a regular file with exactly the length and digest of `indexed`. The
// length is compared first, so that only a file of the right size is read.
bool HoldsIndexedContent(const fs::path& file, const IndexedFile& indexed) {
    boost::system::error_code code;
    if (!fs::is_regular_file(fs::symlink_status(file, code))) return false;
    const std::uintmax_t size = fs::file_size(file, code);
    if (code || size != indexed.length) return false;
    Sha256Digest digest{};
    std::uint64_t length = 0;
    if (Sha256OfFile(file, digest, length) != 0) return false;
    return length == indexed.length && digest == indexed.sha256;
}

}  // namespace

FileUpdater::FileUpdater(fs::path applicationDirectory)
    : applicationDirectory_(std::move(applicationDirectory)) {}

FileUpdater::~FileUpdater() = default;

int FileUpdater::Update() {
    const fs::path manifest = applicationDirectory_ / kManifestName;
    platform::Status error = 0;
    if (!Exists(manifest, error)) return kNoManifest;

    try {
        // The whole list is read once before anything is done, so that a list found cut
        // short or malformed changes nothing.
        if (CheckList(manifest) != ManifestStatus::kRead) return kUnreadableManifest;
        // Then it is read again and applied entry by entry, so that memory stays the same
        // however long the list is. Should the file have changed in between and no longer
        // read whole, the manifest stays for the next run: every entry applied so far is
        // complete and signed.
        if (ApplyList(manifest) != ManifestStatus::kRead) return kUnreadableManifest;
    } catch (const std::exception&) {
        // Running out of memory while the list is read is one more unreadable list.
        return kUnreadableManifest;
    }

    // The release is remembered before the manifest goes, so that no later pass accepts an
    // older one. Best effort, as the manifest's deletion is: without a record the next
    // pass accepts any release, as a first one does.
    if (index_) RecordSequence(applicationDirectory_, index_->sequence());

    // The manifest goes only now, so a pass that was cut short runs again next time.
    platform::Remove(manifest);
    return kUpdateCompleted;
}

ManifestStatus FileUpdater::ApplyList(const fs::path& manifest) {
    UpdateManifestReader reader;
    if (const ManifestStatus opened = reader.Open(manifest); opened != ManifestStatus::kRead)
        return opened;
    std::wstring baseUrl;
    if (!reader.Next(baseUrl)) return reader.status();
    baseUrl = UpToFirstZero(baseUrl);
    std::set<fs::path> replacedIn;
    for (std::wstring entry; reader.Next(entry);) {
        entry = UpToFirstZero(entry);
        // Each entry stands alone: a failed one is not retried, and the pass goes on.
        if (UpdateFile(entry, baseUrl) == 0)
            replacedIn.insert((applicationDirectory_ / EntryPath(entry)).parent_path());
    }
    // Every file was on disk before its rename; the renames reach the disk here, once per
    // directory, before the manifest that would repeat them can go. Until then a power
    // failure leaves some names on their old, complete content, and the next run redoes
    // those entries.
    for (const fs::path& directory : replacedIn) platform::FlushDirectory(directory);
    return reader.status();
}

const ReleaseIndex* FileUpdater::IndexFor(const std::wstring& baseUrl) {
    if (indexLoaded_ && indexBaseUrl_ == baseUrl) return index_.get();
    indexLoaded_ = true;
    indexBaseUrl_ = baseUrl;
    index_.reset();
    // Only http, https and local files: nothing else is ever asked for.
    if (!IsAllowedBaseUrl(baseUrl)) return nullptr;

    const fs::path staging = applicationDirectory_ / kStagingDirectoryName;
    const fs::path indexFile = staging / kIndexName;
    const fs::path signatureFile = staging / kIndexSignatureName;
    if (EnsureDirectory(staging) != 0) return nullptr;
    if (platform::Download(DownloadUrl(baseUrl, kIndexName), indexFile, kMaxReleaseIndexBytes) != 0 ||
        platform::Download(DownloadUrl(baseUrl, kIndexSignatureName), signatureFile,
                           kMaxSignatureBytes) != 0) {
        return nullptr;
    }
    // The text is read once; the signature is checked over it and the same bytes are
    // parsed, so nothing that changes the staged file later can reach the index.
    std::string text;
    if (!ReadSmallFile(indexFile, text, kMaxReleaseIndexBytes)) return nullptr;
    if (!VerifyTextSignature(text, signatureFile, applicationDirectory_ / kTrustedKeyName,
                             "update_index")) {
        return nullptr;
    }
    auto index = std::make_unique<ReleaseIndex>();
    if (!index->Parse(text)) return nullptr;
    // An older release than the one last installed is a rollback: every entry is refused.
    if (!IsAcceptableSequence(applicationDirectory_, index->sequence())) return nullptr;
    index_ = std::move(index);
    return index_.get();
}

const IndexedFile* FileUpdater::Indexed(const std::wstring& entry, const std::wstring& baseUrl) {
    std::string path;
    if (!EntryIndexPath(entry, path)) return nullptr;
    const ReleaseIndex* index = IndexFor(baseUrl);
    return index != nullptr ? index->Find(path) : nullptr;
}

int FileUpdater::UpdateFile(const std::wstring& entry, const std::wstring& baseUrl) {
    if (!IsAcceptableEntry(entry)) return kEntryRefused;
    const IndexedFile* indexed = Indexed(entry, baseUrl);
    if (indexed == nullptr) return kEntryRefused;

    const fs::path relative = EntryPath(entry);
    const fs::path installed = applicationDirectory_ / relative;
    const fs::path backup = applicationDirectory_ / kBackupDirectoryName / relative;

    platform::Status error = 0;
    const bool wasInstalled = Exists(installed, error);
    if (error != 0) return error;
    // Already the release's file (a rerun after an interruption, or the entry listed
    // twice): nothing to fetch, and the backup keeps the version before it.
    if (wasInstalled && HoldsIndexedContent(installed, *indexed)) return 0;

    const fs::path staged = DownloadFile(entry, baseUrl);
    if (staged.empty()) return kEntryRefused;
    if (!HoldsIndexedContent(staged, *indexed)) return kEntryRefused;

    if (const platform::Status made = EnsureDirectory(backup.parent_path())) return made;
    if (const platform::Status made = EnsureDirectory(installed.parent_path())) return made;
    if (wasInstalled) {
        // The backup is best effort: an update is not held back for want of one.
        platform::Copy(installed, backup);
    }

    // The temporary name is built on the wide path itself, so it matches the installed
    // name whatever characters that holds.
    const fs::path temporary = WithSuffix(installed, kTemporarySuffix);
    if (const platform::Status copied = platform::Copy(staged, temporary)) return copied;
    // One atomic step: the installed name always holds either the old or the new file.
    return platform::Replace(temporary, installed);
}

fs::path FileUpdater::DownloadFile(const std::wstring& entry, const std::wstring& baseUrl) {
    const IndexedFile* indexed = Indexed(entry, baseUrl);
    if (indexed == nullptr) return fs::path();
    const fs::path staged = applicationDirectory_ / kStagingDirectoryName / EntryPath(entry);
    if (EnsureDirectory(staged.parent_path()) != 0) return fs::path();
    // No more than the index gives is ever taken: an endless body ends at that bound.
    if (platform::Download(DownloadUrl(baseUrl, entry), staged, indexed->length) != 0)
        return fs::path();
    return staged;
}

}  // namespace vlto::update
