#include "update/file_updater.hpp"

#include "platform/platform.hpp"
#include "update/download_url.hpp"
#include "update/entry_path.hpp"
#include "update/minisign.hpp"
#include "update/pass_files.hpp"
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
const char kLockName[] = "update_lock";
// The copy of the manifest a pass reads; it goes when the pass ends.
const char kManifestSnapshotName[] = "update_self.pass";
// The release index and its signature, at the base URL and in the staging directory.
const wchar_t kIndexName[] = L"update_index";
const wchar_t kIndexSignatureName[] = L"update_index.minisig";
// A minisign signature is a few hundred bytes.
constexpr std::uint64_t kMaxSignatureBytes = 64 * 1024;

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

}  // namespace

FileUpdater::FileUpdater(fs::path applicationDirectory)
    : applicationDirectory_(std::move(applicationDirectory)) {}

FileUpdater::~FileUpdater() = default;

int FileUpdater::Update() {
    // One pass at a time: a second updater would rewrite the staged files the first has
    // checked and is installing. The lock stays until this object goes, after the
    // launcher has removed the staging directory and started the next program.
    platform::Status lockError = 0;
    if (lock_.Acquire(applicationDirectory_ / kLockName, lockError) ==
        platform::ExclusiveLock::Outcome::kHeldElsewhere) {
        return kAnotherPassRunning;
    }
    // A lock that cannot be taken at all (a directory that cannot be written, say) holds
    // no pass back: such a pass fails at its first write anyway, as it would have.

    const fs::path manifest = applicationDirectory_ / kManifestName;
    platform::Status error = 0;
    if (!Exists(manifest, error)) return kNoManifest;

    // The pass reads its own copy, so that a manifest rewritten or cut meanwhile changes
    // nothing it does; and it deletes the manifest only if that still holds what it read.
    const fs::path snapshot = applicationDirectory_ / kManifestSnapshotName;
    struct SnapshotRemover {
        const fs::path& file;
        ~SnapshotRemover() {
            if (!IsFreeName(file)) platform::Remove(file);
        }
    } removeSnapshot{snapshot};
    if (!IsFreeName(snapshot)) platform::Remove(snapshot);
    if (platform::Copy(manifest, snapshot) != 0) return kUnreadableManifest;

    try {
        // The whole list is read once before anything is done, so that a list found cut
        // short or malformed changes nothing.
        if (CheckList(snapshot) != ManifestStatus::kRead) return kUnreadableManifest;
        // Then it is read again and applied entry by entry, so that memory stays the same
        // however long the list is.
        if (ApplyList(snapshot) != ManifestStatus::kRead) return kUnreadableManifest;
    } catch (const std::exception&) {
        // Running out of memory while the list is read is one more unreadable list.
        return kUnreadableManifest;
    }

    // The release is remembered before the manifest goes, so that no later pass accepts an
    // older one. Best effort, as the manifest's deletion is: without a record the next
    // pass accepts any release, as a first one does.
    if (index_) RecordSequence(applicationDirectory_, index_->sequence());

    // The manifest goes only now, so a pass that was cut short runs again next time; and
    // only if it is still the list this pass applied: a new one waits for the next run.
    // The copy goes first, so that an interruption between the two leaves the manifest,
    // and with it a pass to run again, rather than a stray copy.
    const bool unchanged = SameContent(manifest, snapshot);
    platform::Remove(snapshot);
    if (unchanged) platform::Remove(manifest);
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
    // Nothing is written through a link that leads out of the application directory.
    if (!ParentStaysInside(applicationDirectory_, installed) ||
        !ParentStaysInside(applicationDirectory_, backup)) {
        return kEntryRefused;
    }

    platform::Status error = 0;
    const bool wasInstalled = Exists(installed, error);
    if (error != 0) return error;
    // Already the release's file (a rerun after an interruption, or the entry listed
    // twice): nothing to fetch, and the backup keeps the version before it.
    if (wasInstalled && HoldsIndexedContent(installed, *indexed)) return 0;

    const fs::path staged = DownloadFile(entry, baseUrl);
    if (staged.empty()) return kEntryRefused;
    // The digest is judged on the copy that is renamed into place, below; a staged file
    // of the wrong length is turned away before anything is copied.
    boost::system::error_code code;
    if (fs::file_size(staged, code) != indexed->length || code) return kEntryRefused;

    if (const platform::Status made = EnsureDirectory(backup.parent_path())) return made;
    if (const platform::Status made = EnsureDirectory(installed.parent_path())) return made;

    // The copy is judged as it is read back through the handle that wrote it, so the
    // bytes renamed into place below are the bytes checked; and nothing is backed up for
    // a file that does not pass.
    fs::path temporary;
    if (!ChooseTemporaryName(installed, temporary)) return kEntryRefused;
    IndexedContentCheck check(*indexed);
    const platform::Status copied = platform::Copy(staged, temporary, &check);
    if (copied == platform::kContentRefused) return kEntryRefused;
    if (copied != 0) return copied;

    if (wasInstalled) {
        // A new file every time: a link standing at the backup's name is replaced, never
        // written through. The backup is best effort: an update is not held back for want
        // of one.
        if (!IsFreeName(backup)) platform::Remove(backup);
        platform::Copy(installed, backup);
    }
    // One atomic step: the installed name always holds either the old or the new file.
    return platform::Replace(temporary, installed);
}

fs::path FileUpdater::DownloadFile(const std::wstring& entry, const std::wstring& baseUrl) {
    const IndexedFile* indexed = Indexed(entry, baseUrl);
    if (indexed == nullptr) return fs::path();
    const fs::path staged = applicationDirectory_ / kStagingDirectoryName / EntryPath(entry);
    if (!ParentStaysInside(applicationDirectory_, staged)) return fs::path();
    if (EnsureDirectory(staged.parent_path()) != 0) return fs::path();
    // A new file every time, as for the backups.
    if (!IsFreeName(staged)) platform::Remove(staged);
    // No more than the index gives is ever taken: an endless body ends at that bound.
    if (platform::Download(DownloadUrl(baseUrl, entry), staged, indexed->length) != 0)
        return fs::path();
    return staged;
}

}  // namespace vlto::update
