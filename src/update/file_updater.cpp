#include "update/file_updater.hpp"

#include "platform/platform.hpp"
#include "update/download_url.hpp"
#include "update/entry_path.hpp"
#include "update/minisign.hpp"
#include "update/pass_files.hpp"
#include "update/release_sequence.hpp"
#include "update/sha256.hpp"
#include "update/update_manifest.hpp"

#include <exception>
#include <functional>
#include <map>
#include <set>
#include <vector>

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
// Files up to this size are copied beside their installed name as soon as they have
// arrived; larger ones once every download has ended.
constexpr std::uint64_t kCopiedOnArrivalBytes = 1024 * 1024;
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
    : applicationDirectory_(std::move(applicationDirectory)), containment_(applicationDirectory_) {
    // Every write of the pass stays in the application directory, judged when it is made.
    platform::ConfineWritesTo(applicationDirectory_);
}

FileUpdater::~FileUpdater() = default;

int FileUpdater::Lock() {
    // One pass at a time: a second updater would rewrite the staged files the first has
    // checked and is installing. The lock stays until this object goes, after the
    // launcher has removed the staging directory and started the next program.
    if (locked_) return 0;
    platform::Status lockError = 0;
    switch (lock_.Acquire(applicationDirectory_ / kLockName, lockError)) {
        case platform::ExclusiveLock::Outcome::kHeld: locked_ = true; return 0;
        case platform::ExclusiveLock::Outcome::kHeldElsewhere: return kAnotherPassRunning;
        // A lock that cannot be taken at all is no pass: whoever can keep the lock file
        // from being locked could otherwise run a pass of their own beside this one.
        case platform::ExclusiveLock::Outcome::kFailed: break;
    }
    return kLockUnavailable;
}

int FileUpdater::Update() {
    if (const int locked = Lock(); locked != 0) return locked;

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

namespace {

// Hands the entries of the list to the transfer engine, one at a time as it asks, so that
// neither the list nor the requests are ever held whole.
class StagingQueue final : public platform::DownloadQueue {
public:
    using Offer = std::function<bool(const std::wstring& entry, platform::DownloadRequest&)>;
    using Done = std::function<void(std::size_t position, platform::Status result)>;

    StagingQueue(UpdateManifestReader& reader, Offer offer, Done done)
        : reader_(reader), offer_(std::move(offer)), done_(std::move(done)) {}

    bool Next(platform::DownloadRequest& request) override {
        for (std::wstring text; reader_.Next(text);) {
            if (offer_(UpToFirstZero(text), request)) return true;
        }
        return false;
    }
    void Finished(const platform::DownloadRequest& request, platform::Status result) override {
        done_(request.id, result);
    }

private:
    UpdateManifestReader& reader_;
    Offer offer_;
    Done done_;
};

// Opens the list at its first entry, with the base URL read.
ManifestStatus OpenAtFirstEntry(const fs::path& manifest, UpdateManifestReader& reader,
                                std::wstring& baseUrl) {
    if (const ManifestStatus opened = reader.Open(manifest); opened != ManifestStatus::kRead)
        return opened;
    if (!reader.Next(baseUrl)) return reader.status();
    baseUrl = UpToFirstZero(baseUrl);
    return ManifestStatus::kRead;
}

}  // namespace

ManifestStatus FileUpdater::ApplyList(const fs::path& manifest) {
    // The pass runs in phases over the list, in list order, each reading it again, so
    // that memory does not grow with its length. Only two bytes are kept for each file of
    // the release index (its stage and the number of its temporary name), however often
    // the list names it.
    //
    // 1. Every file is downloaded into the staging directory, many side by side. A crash
    //    or a lost server here leaves the application wholly as it was.
    // 2. Each downloaded file is copied beside its installed name and checked as it is
    //    read back (a small one as soon as it has arrived), and the installed file is
    //    backed up.
    // 3. One barrier makes all of those copies durable at once.
    // 4. The copies are renamed over the installed files, in list order.
    // 5. Each directory that received a file is flushed once.
    std::wstring baseUrl;
    UpdateManifestReader fetching;
    if (const ManifestStatus opened = OpenAtFirstEntry(manifest, fetching, baseUrl);
        opened != ManifestStatus::kRead) {
        return opened;
    }
    std::vector<Progress> progress;
    // The entries whose transfer is running, at most as many as run at once.
    std::map<std::size_t, Entry> inFlight;
    const auto progressOf = [&](const Entry& entry) -> Progress& {
        if (progress.empty()) progress.resize(index_->size());
        return progress[entry.position];
    };

    StagingQueue queue(
        fetching,
        [&](const std::wstring& text, platform::DownloadRequest& request) {
            Entry entry;
            if (Resolve(text, baseUrl, entry).failed()) return false;
            Progress& file = progressOf(entry);
            if (file.stage != Stage::kUntouched) return false;
            Outcome failure;
            const Before before = CheckInstalled(entry, failure);
            file.stage = before == Before::kCurrent ? Stage::kCurrent
                         : before == Before::kUnknown ? Stage::kFailed
                                                      : Stage::kFetching;
            if (file.stage != Stage::kFetching) return false;
            if (PrepareStaging(entry).failed()) {
                file.stage = Stage::kFailed;
                return false;
            }
            request.id = entry.position;
            request.url = entry.url;
            request.target = entry.staged;
            request.maxBytes = entry.indexed->length;
            inFlight.emplace(entry.position, entry);
            return true;
        },
        [&](std::size_t position, platform::Status result) {
            Progress& file = progress[position];
            file.stage = result == 0 ? Stage::kStaged : Stage::kFailed;
            const auto done = inFlight.find(position);
            // A small file is copied beside its installed name as soon as it is here, while
            // the others are still on their way; a large one waits for the next phase, so
            // that the transfers still running are not held up by its copy.
            if (result == 0 && done != inFlight.end() &&
                done->second.indexed->length <= kCopiedOnArrivalBytes) {
                int alternative = 0;
                if (CopyChecked(done->second, alternative).failed() || alternative > 255) {
                    file.stage = Stage::kFailed;
                } else {
                    file.stage = Stage::kCopied;
                    file.alternative = static_cast<std::uint8_t>(alternative);
                }
            }
            if (done != inFlight.end()) inFlight.erase(done);
        });
    platform::DownloadAll(queue);
    if (fetching.status() != ManifestStatus::kRead) return fetching.status();

    std::set<fs::path> copiedIn;
    const ManifestStatus prepared = ForEachResolved(manifest, [&](const Entry& entry) {
        Progress& file = progressOf(entry);
        if (file.stage == Stage::kStaged) {
            int alternative = 0;
            if (CopyChecked(entry, alternative).failed() || alternative > 255) {
                file.stage = Stage::kFailed;
                return;
            }
            file.alternative = static_cast<std::uint8_t>(alternative);
        } else if (file.stage != Stage::kCopied) {
            return;
        }
        // Backups only now that every download has ended, and only of a file whose new
        // content stands checked beside it.
        if (StandsAt(entry.installed)) BackUp(entry);
        file.stage = Stage::kPrepared;
        copiedIn.insert(entry.installed.parent_path());
    });
    if (prepared != ManifestStatus::kRead) return prepared;

    // A barrier that fails may have lost any of the copies: none of them is put in place.
    const bool durable =
        copiedIn.empty() ||
        platform::MakeDurable(std::vector<fs::path>(copiedIn.begin(), copiedIn.end())) == 0;

    std::set<fs::path> replacedIn;
    const ManifestStatus replaced = ForEachResolved(manifest, [&](const Entry& entry) {
        Progress& file = progressOf(entry);
        if (file.stage != Stage::kPrepared) return;
        const fs::path temporary = TemporaryName(entry.installed, file.alternative);
        // Each entry stands alone: a failed one is not retried, and the pass goes on.
        if (!durable) {
            platform::Remove(temporary);
            file.stage = Stage::kFailed;
        } else if (platform::Rename(temporary, entry.installed) == 0) {
            file.stage = Stage::kCurrent;
            replacedIn.insert(entry.installed.parent_path());
        } else {
            file.stage = Stage::kFailed;
        }
    });
    // Every file was on disk before its rename; the renames reach the disk here, once per
    // directory, before the manifest that would repeat them can go. Until then a power
    // failure leaves some names on their old, complete content, and the next run redoes
    // those entries.
    for (const fs::path& directory : replacedIn) platform::FlushDirectory(directory);
    return replaced;
}

ManifestStatus FileUpdater::ForEachResolved(const fs::path& manifest,
                                            const std::function<void(const Entry&)>& visit) {
    std::wstring baseUrl;
    UpdateManifestReader reader;
    if (const ManifestStatus opened = OpenAtFirstEntry(manifest, reader, baseUrl);
        opened != ManifestStatus::kRead) {
        return opened;
    }
    for (std::wstring text; reader.Next(text);) {
        Entry entry;
        if (Resolve(UpToFirstZero(text), baseUrl, entry).failed()) continue;
        visit(entry);
    }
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
    if (!ParentStaysInside(applicationDirectory_, indexFile) || EnsureDirectory(staging) != 0)
        return nullptr;
    // New files, as the staged ones: a link at either name is replaced, never written.
    for (const fs::path* file : {&indexFile, &signatureFile}) {
        if (StandsAt(*file)) platform::Remove(*file);
    }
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

Outcome FileUpdater::Resolve(const std::wstring& text, const std::wstring& baseUrl, Entry& entry) {
    const fs::path named = fs::path(text);
    if (!IsAcceptableEntry(text) || NamesUpdaterFile(text))
        return Refused(Refusal::kNotAcceptable, Step::kLookup, named);
    std::string indexPath;
    if (!EntryIndexPath(text, indexPath)) return Refused(Refusal::kNotIndexed, Step::kLookup, named);
    const ReleaseIndex* index = IndexFor(baseUrl);
    if (index == nullptr) return Refused(Refusal::kNotIndexed, Step::kLookup, named);
    entry.indexed = index->Find(indexPath, entry.position);
    if (entry.indexed == nullptr) return Refused(Refusal::kNotIndexed, Step::kLookup, named);
    const fs::path relative = EntryPath(text);
    entry.installed = applicationDirectory_ / relative;
    entry.backup = applicationDirectory_ / kBackupDirectoryName / relative;
    entry.staged = applicationDirectory_ / kStagingDirectoryName / relative;
    entry.url = DownloadUrl(baseUrl, text);
    // Nothing is written through a link that leads out of the application directory.
    for (const fs::path* file : {&entry.installed, &entry.backup, &entry.staged}) {
        if (!containment_.ParentStaysInside(*file))
            return Refused(Refusal::kLinkLeadsOut, Step::kLookup, file->parent_path());
    }
    return Succeeded();
}

FileUpdater::Before FileUpdater::CheckInstalled(const Entry& entry, Outcome& failure) {
    platform::Status error = 0;
    const bool wasInstalled = Exists(entry.installed, error);
    if (error != 0) {
        failure = SystemFailure(error, Step::kStatus, entry.installed);
        return Before::kUnknown;
    }
    if (!wasInstalled) return Before::kAbsent;
    // Already the release's file (a rerun after an interruption, or the entry listed
    // twice): nothing to fetch, and the backup keeps the version before it.
    return HoldsIndexedContent(entry.installed, *entry.indexed) ? Before::kCurrent
                                                                  : Before::kOlder;
}

Outcome FileUpdater::PrepareStaging(const Entry& entry) {
    if (const platform::Status made = EnsureDirectory(entry.staged.parent_path()))
        return SystemFailure(made, Step::kDirectory, entry.staged.parent_path());
    // A new file every time, as for the backups.
    if (!IsFreeName(entry.staged)) platform::Remove(entry.staged);
    return Succeeded();
}

Outcome FileUpdater::CopyChecked(const Entry& entry, int& alternative) {
    // The digest is judged on the copy that is renamed into place; a staged file of the
    // wrong length is turned away before anything is copied.
    if (!HasLength(entry.staged, entry.indexed->length))
        return Refused(Refusal::kNotGenuine, Step::kCopy, entry.staged);

    for (const fs::path& directory : {entry.backup.parent_path(), entry.installed.parent_path()}) {
        if (const platform::Status made = EnsureDirectory(directory))
            return SystemFailure(made, Step::kDirectory, directory);
    }

    // The copy is judged as it is read back through the handle that wrote it, so the
    // bytes renamed into place later are the bytes checked; and nothing is backed up for
    // a file that does not pass.
    if (!ChooseTemporaryName(entry.installed, alternative))
        return Refused(Refusal::kNoTemporaryName, Step::kTemporaryName, entry.installed);
    const fs::path temporary = TemporaryName(entry.installed, alternative);
    IndexedContentCheck check(*entry.indexed);
    const platform::Status copied = platform::Copy(entry.staged, temporary, &check);
    if (copied == platform::kContentRefused)
        return Refused(Refusal::kNotGenuine, Step::kCopy, temporary);
    return SystemFailure(copied, Step::kCopy, temporary);
}

void FileUpdater::BackUp(const Entry& entry) {
    // A new file every time: a link standing at the backup's name is replaced, never
    // written through. The backup is best effort: an update is not held back for want of
    // one.
    if (!IsFreeName(entry.backup)) platform::Remove(entry.backup);
    platform::Copy(entry.installed, entry.backup);
}

int FileUpdater::UpdateFile(const std::wstring& text, const std::wstring& baseUrl) {
    return ResultCode(UpdateEntry(text, baseUrl));
}

Outcome FileUpdater::UpdateEntry(const std::wstring& text, const std::wstring& baseUrl) {
    Entry entry;
    if (Outcome refused = Resolve(text, baseUrl, entry); refused.failed()) return refused;
    Outcome failure;
    const Before before = CheckInstalled(entry, failure);
    if (before == Before::kUnknown) return failure;
    if (before == Before::kCurrent) return Succeeded();

    if (Outcome fetched = Fetch(entry); fetched.failed()) return fetched;
    int alternative = 0;
    if (Outcome copied = CopyChecked(entry, alternative); copied.failed()) return copied;
    if (before == Before::kOlder) BackUp(entry);
    // One atomic step: the installed name always holds either the old or the new file.
    const fs::path temporary = TemporaryName(entry.installed, alternative);
    return SystemFailure(platform::Replace(temporary, entry.installed), Step::kReplace, temporary);
}

Outcome FileUpdater::Fetch(const Entry& entry) {
    if (Outcome staging = PrepareStaging(entry); staging.failed()) return staging;
    // No more than the index gives is ever taken: an endless body ends at that bound.
    if (const platform::Status fetched =
            platform::Download(entry.url, entry.staged, entry.indexed->length)) {
        return Refused(Refusal::kNotDownloaded, Step::kDownload, entry.staged, fetched);
    }
    return Succeeded();
}

fs::path FileUpdater::DownloadFile(const std::wstring& text, const std::wstring& baseUrl) {
    Entry entry;
    if (Resolve(text, baseUrl, entry).failed() || Fetch(entry).failed()) return fs::path();
    return entry.staged;
}

}  // namespace vlto::update
