#include "update/release_pass.hpp"

#include "update/commit_journal.hpp"
#include "update/download_url.hpp"
#include "update/entry_path.hpp"
#include "update/release_record.hpp"
#include "update/release_sequence.hpp"
#include "update/sha256.hpp"
#include "update/wide_text.hpp"
#include "update/zstd_decoder.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace vlto::update {
namespace fs = boost::filesystem;

namespace {

// Whether the first element of `entry` is another name (a short one: they all hold a "~")
// of something standing in the application directory under a name of the updater's. The
// names themselves are judged by NamesUpdaterFile; this asks the system, which knows the
// short names it gave.
bool LongNameIsUpdaters(const fs::path& app, const std::wstring& entry) {
    const std::vector<std::wstring> elements = EntryElements(entry);
    if (elements.empty() || elements.front().find(L'~') == std::wstring::npos) return false;
    platform::NativeString longName;
    const fs::path first = app / fs::path(elements.front());
    if (platform::LongName(first, longName) != 0 || longName == first.filename().native())
        return false;
    std::wstring named = fs::path(longName).wstring();
    for (std::size_t i = 1; i < elements.size(); ++i) named += L"/" + elements[i];
    NameRole role = NameRole::kApplications;
    return RoleOfEntry(named, role);
}

// The staging directory as the report names it.
std::string StagingShown() { return std::string(kStagingDirectoryName) + "/"; }

// The directory that holds a file of the index, as the report names it: the index path's
// directories with their `/` (`lib/en/`), or `./` for the application directory itself.
std::string DirectoryShown(std::string_view indexPath) {
    const std::size_t slash = indexPath.rfind('/');
    return slash == std::string_view::npos ? std::string("./")
                                           : std::string(indexPath.substr(0, slash + 1));
}

}  // namespace

// Hands the planned files to the transfer engine one at a time as it asks, so that the
// requests are never held whole, and stops handing them out once the release has failed.
class ReleasePass::StagingQueue final : public platform::DownloadQueue {
public:
    explicit StagingQueue(ReleasePass& pass) : pass_(pass) {}

    bool Next(platform::DownloadRequest& request) override {
        while (!pass_.failure_.failed() && next_ < pass_.files_.size()) {
            if (pass_.BeginStaging(next_++, request)) return true;
        }
        return false;
    }
    void Explained(const platform::DownloadRequest&, const platform::DownloadFailure& failure) override {
        pass_.explained_ = failure;
    }
    void Finished(const platform::DownloadRequest& request, platform::Status result) override {
        pass_.Staged(request, result);
        pass_.explained_ = platform::DownloadFailure{};
    }
    // Once one file has failed the release cannot be applied: the others need not arrive.
    bool Abandoned() override { return pass_.failure_.failed(); }

private:
    ReleasePass& pass_;
    std::size_t next_ = 0;
};

ReleasePass::ReleasePass(const fs::path& applicationDirectory, std::wstring baseUrl,
                         ContainmentCheck& containment, IndexSource index, UpdateReport& report)
    : applicationDirectory_(applicationDirectory),
      baseUrl_(std::move(baseUrl)),
      containment_(containment),
      indexSource_(std::move(index)),
      report_(report) {}

Outcome ReleasePass::Plan(const std::wstring& text) {
    const std::string shown = Utf8FromWide(text);
    const auto skip = [&](Outcome outcome) {
        report_.Skipped(shown, outcome);
        return outcome;
    };
    const fs::path named = fs::path(text);
    if (!IsAcceptableEntry(text)) return skip(Refused(Refusal::kNotAcceptable, Step::kLookup, named));
    // Whatever the index says, nothing of the updater's is replaced by a release, and no
    // name is planned that Windows would open as a device instead of a file.
    if (NamesUpdaterFile(text) || LongNameIsUpdaters(applicationDirectory_, text))
        return skip(Refused(Refusal::kUpdatersOwnName, Step::kLookup, named));
    if (NamesDevice(text)) return skip(Refused(Refusal::kDeviceName, Step::kLookup, named));
    std::string indexPath;
    if (!EntryIndexPath(text, indexPath))
        return skip(Refused(Refusal::kNotIndexed, Step::kLookup, named));
    if (index_ == nullptr) {
        Outcome unavailable;
        index_ = indexSource_(unavailable);
        if (index_ == nullptr) {
            if (!failure_.failed()) {
                failure_ = unavailable;
                report_.Failed("update_index", unavailable);
            }
            return unavailable;
        }
        report_.SetSequence(index_->sequence());
        files_.assign(index_->size(), PlannedFile{});
    }
    std::size_t position = 0;
    if (index_->Find(indexPath, position) == nullptr)
        return skip(Refused(Refusal::kNotIndexed, Step::kLookup, named));
    const FileNames names = NamesOf(position);
    const fs::path backup = applicationDirectory_ / kBackupDirectoryName / EntryPath(text);
    // Nothing is written through a link that leads out of the application directory.
    for (const fs::path* file : {&names.installed, &backup, &names.staged}) {
        if (!containment_.ParentStaysInside(*file))
            return skip(Refused(Refusal::kLinkLeadsOut, Step::kLookup, file->parent_path()));
    }
    PlannedFile& file = files_[position];
    if (file.state == FileState::kUnlisted) file.state = FileState::kListed;
    return Succeeded();
}

ReleasePass::FileNames ReleasePass::NamesOf(std::size_t position) const {
    FileNames names;
    names.indexPath = std::string(index_->PathAt(position));
    const std::wstring wide = WideFromUtf8(names.indexPath);
    const fs::path relative = EntryPath(wide);
    names.installed = applicationDirectory_ / relative;
    names.staged = applicationDirectory_ / kStagingDirectoryName / relative;
    names.temporary = TemporaryNameOf(names.installed, files_[position].temporary);
    names.url = DownloadUrl(baseUrl_, wide);
    return names;
}

bool ReleasePass::Fail(std::size_t position, const Outcome& outcome) {
    files_[position].state = FileState::kFailed;
    report_.Failed(std::string(index_->PathAt(position)), outcome);
    if (!failure_.failed()) failure_ = outcome;
    return false;
}

namespace {

const char kKeptSuffix[] = ".checked";
const char kPartialSuffix[] = ".partial";

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

bool ReleasePass::Survey() {
    SweepKept();
    // Each file not already the release's is written twice at most at once: a form and
    // what it decodes to (each no larger than the file), or its download, once. A kept
    // download is moved, not written.
    std::uint64_t needed = 0;
    for (std::size_t position = 0; position < files_.size(); ++position) {
        PlannedFile& file = files_[position];
        if (file.state != FileState::kListed) continue;
        const FileNames names = NamesOf(position);
        const IndexedFile& indexed = index_->FileAt(position);
        platform::Status error = 0;
        const bool installed = Exists(names.installed, error);
        if (error != 0) return Fail(position, SystemFailure(error, Step::kStatus, names.installed));
        // The length is compared first, so that a file is read only when it may be the
        // release's own or the source of a patch the decoder would take.
        const bool patchable = installed && MayBePatched(position, names.installed);
        if (installed && (HasLength(names.installed, indexed.length) || patchable)) {
            Sha256Digest digest{};
            std::uint64_t length = 0;
            if (Sha256OfFile(names.installed, digest, length) == 0) {
                // Already the release's file (a rerun after an interruption, or a file
                // that did not change): nothing to fetch, nothing to replace, and its
                // backup keeps the version before it.
                if (length == indexed.length && digest == indexed.sha256) {
                    file.state = FileState::kCurrent;
                    continue;
                }
                if (patchable) installedDigests_[position] = digest;
            }
        }
        if (AdoptKept(position)) {
            needed = SaturatingAdd(needed, indexed.length);
            continue;
        }
        if (failure_.failed()) return false;
        needed = SaturatingAdd(needed, SaturatingAdd(indexed.length, indexed.length));
    }
    std::uint64_t free = 0;
    // A system that cannot say how much is free is not judged: the writes meet the disk.
    if (platform::FreeSpace(applicationDirectory_, free) != 0 || needed <= free) return true;
    failure_ = Refused(Refusal::kNoSpace, Step::kSpace, applicationDirectory_ / kStagingDirectoryName);
    failure_.detail = "it needs " + std::to_string(needed) + " bytes, " + std::to_string(free) +
                      " are free";
    report_.Failed(StagingShown(), failure_);
    return false;
}

void ReleasePass::SweepKept() {
    const fs::path staging = applicationDirectory_ / kStagingDirectoryName;
    std::vector<platform::NativeString> names;
    const platform::Status listed = platform::ListDirectory(staging, names);
    if (listed != 0) {
        // A directory that cannot be listed is asked name by name.
        partialsMayStand_ = StandsAt(staging);
        return;
    }
    std::vector<Sha256Digest> named;
    bool found = false;
    for (const platform::NativeString& name : names) {
        const fs::path file(name);
        const std::string extension = file.extension().string();
        if (extension != kKeptSuffix && extension != kPartialSuffix) continue;
        if (named.empty()) {
            // Every digest the release names, so that a kept file is judged by a search.
            for (std::size_t position = 0; position < index_->size(); ++position) {
                named.push_back(index_->FileAt(position).sha256);
                std::size_t first = 0;
                std::size_t count = 0;
                index_->FormsOf(position, first, count);
                for (std::size_t form = first; form < first + count; ++form)
                    named.push_back(index_->FormAt(form).travels.sha256);
            }
            std::sort(named.begin(), named.end());
        }
        Sha256Digest digest{};
        const bool ours = ParseHexDigest(file.stem().string(), digest) &&
                          std::binary_search(named.begin(), named.end(), digest) &&
                          index_->Find(file.filename().string()) == nullptr;
        if (ours) {
            found = true;
        } else if (index_->Find(file.filename().string()) == nullptr) {
            // Bytes no transfer of this release can use (an older release's, say). Best
            // effort: what stays goes with the staging directory.
            IgnoreOutcome(platform::Remove(staging / file));
        }
    }
    partialsMayStand_ = found;
}

fs::path ReleasePass::KeptOf(std::size_t position) const {
    const std::string name = HexDigest(index_->FileAt(position).sha256) + kKeptSuffix;
    if (index_->Find(name) != nullptr) return fs::path();
    return applicationDirectory_ / kStagingDirectoryName / name;
}

bool ReleasePass::AdoptKept(std::size_t position) {
    const fs::path kept = KeptOf(position);
    if (kept.empty() || !PartialsMayStand() || IsFreeName(kept)) return false;
    const FileNames names = NamesOf(position);
    // The bytes sat on disk between two passes: they serve only as the updater's own file
    // and while they are still the signed ones. Anything else at the name goes, as far as
    // it can: it is never taken either way.
    if (!HoldsOwnIndexedContent(kept, index_->FileAt(position))) {
        IgnoreOutcome(platform::Remove(kept));
        return false;
    }
    if (installedDirectories_.Ensure(names.installed.parent_path()) != 0) return false;
    // The temporary name was free when it was chosen: only this pass puts anything there.
    if (platform::Move(kept, names.temporary) != 0) return false;
    files_[position].hasCopy = true;
    if (const Outcome settled = Settle(position, names); settled.failed()) return Fail(position, settled);
    return true;
}

void ReleasePass::KeepChecked() {
    for (std::size_t position = 0; position < files_.size(); ++position) {
        PlannedFile& file = files_[position];
        // A download that failed left no checked copy; its part, if any, is kept already.
        // A copy the commit renamed in is taken from the installed name before the undo
        // would put the old file back over it: the journal's undo restores that file from
        // its aside name whatever stands at the installed one, and removes only a new
        // file it finds there.
        const bool renamedIn = file.state == FileState::kSwapped;
        if (!file.hasCopy && !renamedIn) continue;
        const FileNames names = NamesOf(position);
        const fs::path checked = renamedIn ? names.installed : names.temporary;
        file.hasCopy = false;
        const fs::path kept = KeptOf(position);
        // Best effort: what cannot be kept (another file system beside the installed
        // file, say) costs the next pass its download again.
        // A copy renamed in that stays is the undo's to judge.
        if (kept.empty() || IsFreeName(checked) || platform::Move(checked, kept) != 0) {
            if (!renamedIn && !IsFreeName(checked)) IgnoreOutcome(platform::Remove(checked));
        }
    }
}

bool ReleasePass::BeginStaging(std::size_t position, platform::DownloadRequest& request) {
    PlannedFile& file = files_[position];
    if (file.state != FileState::kListed) return false;
    const FileNames names = NamesOf(position);
    const IndexedFile& indexed = index_->FileAt(position);
    // The survey has read the installed file, when it is of a size a patch may take.
    std::optional<Sha256Digest> installedDigest;
    if (const auto read = installedDigests_.find(position); read != installedDigests_.end()) {
        if (file.attempt == Attempt::kPatch) installedDigest = read->second;
        installedDigests_.erase(read);
    }
    const fs::path directory = names.installed.parent_path();
    if (const platform::Status made = installedDirectories_.Ensure(directory))
        return Fail(position, SystemFailure(made, Step::kDirectory, directory));
    // The download makes a new file every time, at the temporary name the journal holds,
    // which was free when it was chosen: whatever came to stand there since fails the
    // download, never written through.
    file.state = FileState::kFetching;
    request.id = position;
    request.target = names.temporary;
    std::size_t form = 0;
    if (ChooseForm(position, installedDigest, form)) {
        formInFlight_[position] = form;
        // The form lands in the staging directory; the decoder then writes the temporary
        // name.
        request.target = FormStagedName(position, index_->FormAt(form).kind);
        const fs::path staging = request.target.parent_path();
        if (const platform::Status made = stagingDirectories_.Ensure(staging))
            return Fail(position, SystemFailure(made, Step::kDirectory, staging));
        // Best effort: the download makes its file new in any case.
        if (!IsFreeName(request.target)) IgnoreOutcome(platform::Remove(request.target));
        request.url = DownloadUrl(baseUrl_, WideFromUtf8(std::string(index_->FormPathAt(form))));
        request.maxBytes = index_->FormAt(form).travels.length;
    } else {
        request.url = names.url;
        // No more than the index gives is ever taken: an endless body ends at that bound.
        request.maxBytes = indexed.length;
        // Judged as it is read back through the handle that wrote it, so the bytes
        // renamed into place later are the bytes checked.
        request.check = &checkInFlight_.try_emplace(position, indexed).first->second;
    }
    // What an earlier pass fetched of the same bytes before its transfer was cut.
    std::uint64_t length = 0;
    const fs::path partial = PartialOf(position, length);
    platform::FileStatus status;
    if (!partial.empty() && PartialsMayStand() &&
        platform::QueryFile(partial, platform::Links::kNotFollowed, status) == 0 &&
        status.type == platform::FileType::kRegular && status.size > 0 && status.size < length) {
        request.prefix = partial;
    }
    return true;
}

fs::path ReleasePass::PartialOf(std::size_t position, std::uint64_t& length) const {
    // Named by the digest of the bytes that travel, so that only a transfer of those very
    // bytes continues them, whichever release names them; the whole is checked against the
    // same digest once it has arrived.
    const auto found = formInFlight_.find(position);
    const IndexedFile& travels = found != formInFlight_.end() ? index_->FormAt(found->second).travels
                                                              : index_->FileAt(position);
    length = travels.length;
    const std::string name = HexDigest(travels.sha256) + ".partial";
    if (index_->Find(name) != nullptr) return fs::path();
    return applicationDirectory_ / kStagingDirectoryName / name;
}

bool ReleasePass::PartialsMayStand() {
    // One listing of the staging directory, so that a pass that follows a completed one
    // costs no failing status query per file.
    if (!partialsMayStand_) SweepKept();
    return *partialsMayStand_;
}

void ReleasePass::KeepPartial(std::size_t position, const fs::path& target) {
    std::uint64_t length = 0;
    const fs::path partial = PartialOf(position, length);
    platform::FileStatus status;
    if (partial.empty() || platform::QueryFile(target, platform::Links::kNotFollowed, status) != 0 ||
        status.type != platform::FileType::kRegular || status.size == 0 || status.size >= length) {
        return;
    }
    // Best effort: a partial that stays behind only costs a later pass those bytes again
    // (one at a temporary name goes with the journal's undo).
    if (stagingDirectories_.Ensure(partial.parent_path()) != 0) return;
    IgnoreOutcome(platform::Move(target, partial));
}

bool ReleasePass::MayBePatched(std::size_t position, const fs::path& installed) const {
    if (index_->FileAt(position).length > kMaxDecodedFormBytes) return false;
    std::size_t first = 0;
    std::size_t count = 0;
    index_->FormsOf(position, first, count);
    bool patched = false;
    for (std::size_t form = first; form < first + count; ++form)
        patched = patched || index_->FormAt(form).kind == IndexedForm::Kind::kPatch;
    platform::FileStatus status;
    return patched && platform::QueryFile(installed, platform::Links::kNotFollowed, status) == 0 &&
           status.type == platform::FileType::kRegular && status.size <= kMaxDecodedFormBytes;
}

bool ReleasePass::ChooseForm(std::size_t position, const std::optional<Sha256Digest>& installed,
                             std::size_t& form) {
    PlannedFile& file = files_[position];
    // A file above the decoder's bound travels whole.
    if (index_->FileAt(position).length > kMaxDecodedFormBytes && file.attempt < Attempt::kWhole)
        file.attempt = Attempt::kWhole;
    if (file.attempt == Attempt::kPatch) {
        if (installed && index_->PatchFrom(position, *installed, form) != nullptr) return true;
        file.attempt = Attempt::kCompressed;
    }
    if (file.attempt == Attempt::kCompressed) {
        if (index_->CompressedForm(position, form) != nullptr) return true;
        file.attempt = Attempt::kWhole;
    }
    return false;
}

fs::path ReleasePass::FormStagedName(std::size_t position, IndexedForm::Kind kind) const {
    // A name that no file of the release is staged at: each is staged at its own path.
    const std::string path(index_->PathAt(position));
    const char* const suffix = kind == IndexedForm::Kind::kPatch ? ".patch" : ".zst";
    for (int alternative = 0;; ++alternative) {
        std::string name = path + suffix;
        if (alternative > 0) name += "~" + std::to_string(alternative);
        if (index_->Find(name) == nullptr)
            return applicationDirectory_ / kStagingDirectoryName / EntryPath(WideFromUtf8(name));
    }
}

namespace {

const char* FormName(IndexedForm::Kind kind) {
    return kind == IndexedForm::Kind::kPatch ? "the patch" : "the compressed form";
}

}  // namespace

bool ReleasePass::DecodeStaged(std::size_t position, platform::Status downloaded,
                               std::string& step, std::string& reason) {
    const auto found = formInFlight_.find(position);
    if (found == formInFlight_.end()) {
        step = "download";
        reason = "no form of the file was fetched";
        return false;
    }
    const IndexedForm& form = index_->FormAt(found->second);
    formInFlight_.erase(found);
    const FileNames names = NamesOf(position);
    const fs::path staged = FormStagedName(position, form.kind);
    const std::string kind = FormName(form.kind);
    if (downloaded != 0) {
        step = "download";
        reason = kind + ": " +
                 DescribeOutcome(Refused(Refusal::kNotDownloaded, Step::kDownload, staged,
                                         downloaded));
    } else if (!HoldsIndexedContent(staged, form.travels)) {
        // Nothing unsigned reaches the decoder.
        step = "download";
        reason = kind + " is not the one the index gives";
    } else {
        const fs::path reference =
            form.kind == IndexedForm::Kind::kPatch ? names.installed : fs::path();
        if (const Outcome decoded =
                DecodeForm(staged, reference, index_->FileAt(position), names.temporary);
            decoded.failed()) {
            step = StepName(decoded.step);
            reason = kind + " " + decoded.code.message();
        }
    }
    // Best effort: the form has served, and what stays goes with the staging directory.
    if (!IsFreeName(staged)) IgnoreOutcome(platform::Remove(staged));
    return step.empty();
}

void ReleasePass::Staged(const platform::DownloadRequest& request, platform::Status result) {
    const std::size_t position = request.id;
    const fs::path& prefix = request.prefix;
    PlannedFile& file = files_[position];
    // Whole bytes that are not the file's were removed with the download itself, which
    // then ended without a failed call; the check holds the verdict.
    bool refused = false;
    if (const auto checked = checkInFlight_.find(position); checked != checkInFlight_.end()) {
        refused = result == 0 && !checked->second.genuine();
        checkInFlight_.erase(checked);
    }
    // The download's bytes wait for the next pass, or the earlier bytes it continued are
    // done: joined into a whole, right or wrong, they are no part any more.
    if (result != 0) {
        KeepPartial(position, request.target);
    } else if (!prefix.empty()) {
        // Best effort: bytes that stay are checked again before any later use.
        IgnoreOutcome(platform::Remove(prefix));
    }
    if (result != 0 && failure_.failed()) {
        // Ended because the release had already failed: that failure is the reason.
        formInFlight_.erase(position);
        file.state = FileState::kFailed;
        return;
    }
    if (file.attempt < Attempt::kWhole) {
        std::string step;
        std::string reason;
        if (!DecodeStaged(position, result, step, reason)) {
            // The next form of the file travels in the next round; the report says why.
            formInFlight_.erase(position);
            file.attempt = static_cast<Attempt>(static_cast<std::uint8_t>(file.attempt) + 1);
            std::size_t compressed = 0;
            const bool next = file.attempt == Attempt::kCompressed &&
                              index_->CompressedForm(position, compressed) != nullptr;
            report_.FellBack(std::string(index_->PathAt(position)), step,
                             reason + "; next: " + (next ? "the compressed form" : "the file itself"));
            file.state = FileState::kListed;
            retry_ = true;
            return;
        }
    } else if (refused) {
        const Outcome notGenuine = Refused(Refusal::kNotGenuine, Step::kCopy, request.target);
        if (!FetchAgain(position, notGenuine)) Fail(position, notGenuine);
        return;
    } else if (result != 0) {
        // The target is the copy beside the installed file: a disk that fails it fails
        // that copy, with the disk's own error. Otherwise the server's answer or the
        // refused certificate names the cause better than the code the engine turned it
        // into.
        const platform::DownloadFailure& why = explained_;
        Outcome failed = request.targetFailed
                             ? SystemFailure(result, Step::kCopy, request.target)
                             : Refused(Refusal::kNotDownloaded, Step::kDownload, request.target,
                                       why.said() ? 0 : result);
        if (request.targetFailed) {
            // The disk's code says it all.
        } else if (why.certificate) {
            failed.detail = "the server's TLS certificate is refused: " + why.reason;
        } else if (why.httpStatus != 0) {
            failed.detail = "the server answered HTTP " + std::to_string(why.httpStatus) + " for " + why.url;
        }
        Fail(position, failed);
        return;
    }
    file.hasCopy = true;
    if (failure_.failed()) return;
    if (const Outcome settled = Settle(position, NamesOf(position)); settled.failed())
        Fail(position, settled);
}

bool ReleasePass::FetchAgain(std::size_t position, const Outcome& refused) {
    PlannedFile& file = files_[position];
    if (file.attempt != Attempt::kWhole || refused.code != MakeErrorCode(Refusal::kNotGenuine))
        return false;
    file.attempt = Attempt::kWholeAgain;
    const std::string path(index_->PathAt(position));
    report_.FellBack(path, StepName(refused.step),
                     DescribeOutcome(refused) + "; next: the file itself from its first byte");
    file.state = FileState::kListed;
    retry_ = true;
    return true;
}

bool ReleasePass::ChooseName(const FileNames& names, bool aside, FreeNames& free,
                             int& alternative) const {
    for (alternative = 0; alternative <= kMaxAlternatives; ++alternative) {
        const fs::path candidate = aside ? AsideNameOf(names.installed, alternative)
                                         : TemporaryNameOf(names.installed, alternative);
        // Whatever stands at a taken name may be one of the application's own files
        // (`startup` beside `start`), so it is never written; and a name that another
        // file of the release has is not used either, or one file would land on the other.
        if (!free.IsFree(candidate)) continue;
        std::string listed = names.indexPath + (aside ? kAsideSuffix : kTemporarySuffix);
        if (alternative > 0) listed += "~" + std::to_string(alternative);
        if (index_->Find(listed) != nullptr) continue;
        // Nor a name of the updater's own (`update_back` + "up" is the backup directory),
        // or one Windows would take for a device.
        const std::wstring wide = WideFromUtf8(listed);
        if (IsUpdatersOwnName(wide) || IsDeviceName(EntryElements(wide).back())) continue;
        return true;
    }
    return false;
}

Outcome ReleasePass::Settle(std::size_t position, const FileNames& names) {
    // An index that marks programs says what each file is; an older one leaves a replaced
    // file the mode it had, and an added one the mode it came with.
    const platform::ExecuteBits bits = index_->version() < 3 ? platform::ExecuteBits::kAsModel
                                       : index_->ExecutableAt(position)
                                           ? platform::ExecuteBits::kSet
                                           : platform::ExecuteBits::kCleared;
    if (const platform::Status given = platform::GiveMode(names.temporary, names.installed, bits))
        return SystemFailure(given, Step::kCopy, names.temporary);
    files_[position].state = FileState::kCopied;
    return Succeeded();
}

Outcome ReleasePass::Apply() {
    if (failure_.failed() || index_ == nullptr) return failure_;
    // Each phase judges once the directories it writes into.
    platform::JudgeKeptDirectoriesAgain();
    if (const Outcome prepared = Prepare(); prepared.failed() || !Survey()) {
        Discard();
        return failure_;
    }
    // A round for every form that failed, and for every whole file that arrived with other
    // bytes: each file's next form travels in the next.
    do {
        retry_ = false;
        platform::JudgeKeptDirectoriesAgain();
        StagingQueue queue(*this);
        if (const platform::Status engine = platform::DownloadAll(queue)) {
            // The engine itself could not run: whatever was not taken was not fetched.
            if (!failure_.failed()) {
                failure_ = Refused(Refusal::kNotDownloaded, Step::kDownload,
                                   applicationDirectory_ / kStagingDirectoryName, engine);
                report_.Failed(StagingShown(), failure_);
            }
        }
    } while (retry_ && !failure_.failed());
    for (std::size_t position = 0; !failure_.failed() && position < files_.size(); ++position) {
        const FileState state = files_[position].state;
        if (state == FileState::kFetching || state == FileState::kListed)
            Fail(position, Refused(Refusal::kNotDownloaded, Step::kDownload,
                                   NamesOf(position).temporary));
    }
    if (!failure_.failed()) failure_ = Commit();
    if (failure_.failed()) Discard();
    return failure_;
}

std::optional<std::uint64_t> ReleasePass::PreviousSequence() const {
    std::uint64_t recorded = 0;
    if (ReadRecordedSequence(applicationDirectory_, recorded)) return recorded;
    return std::nullopt;
}

std::string ReleasePass::PreviousSigners() const {
    return ReadReleaseRecord(applicationDirectory_).signedBy;
}

Outcome ReleasePass::Prepare() {
    // Each file's temporary name is chosen now and written down before any copy is made
    // beside an installed file, so that whatever cuts the pass short, the next run knows
    // which copies are this pass's and removes them.
    CommitJournal journal(index_->sequence(), PreviousSequence(), PreviousSigners());
    FreeNames free;
    bool any = false;
    for (std::size_t position = 0; position < files_.size(); ++position) {
        PlannedFile& file = files_[position];
        if (file.state != FileState::kListed) continue;
        const FileNames names = NamesOf(position);
        int alternative = 0;
        if (!ChooseName(names, false, free, alternative)) {
            Fail(position, Refused(Refusal::kNoTemporaryName, Step::kTemporaryName, names.installed));
            return failure_;
        }
        file.temporary = static_cast<std::uint8_t>(alternative);
        journal.Add(names.indexPath, alternative, std::nullopt, CommitJournal::kNotRenamed,
                    std::nullopt);
        any = true;
    }
    if (!any) return Succeeded();
    if (const platform::Status written = journal.Write(applicationDirectory_)) {
        failure_ = SystemFailure(written, Step::kJournal, applicationDirectory_ / kJournalName);
        report_.Failed(kJournalName, failure_);
    }
    return failure_;
}

Outcome ReleasePass::Commit() {
    platform::JudgeKeptDirectoriesAgain();
    // Each directory that receives a file, with its name in the report.
    std::map<fs::path, std::string> directories;
    for (std::size_t position = 0; position < files_.size(); ++position) {
        if (files_[position].state != FileState::kCopied) continue;
        const FileNames names = NamesOf(position);
        directories.emplace(names.installed.parent_path(), DirectoryShown(names.indexPath));
    }
    const fs::path& app = applicationDirectory_;
    const fs::path journalFile = app / kJournalName;
    // Both records are in place before the commit point; a failure fails the release. The
    // release record goes first, so that when it fails the sequence is still untouched.
    const auto recordRelease = [&]() {
        if (const platform::Status recorded = RecordInstalledIndex(app, *index_))
            return SystemFailure(recorded, Step::kRecord, app / kReleaseRecordName);
        return SystemFailure(RecordSequence(app, index_->sequence()), Step::kRecord,
                             app / kSequenceRecordName);
    };
    if (directories.empty()) {
        // Every file is current already: the journal of copies never made goes, and the
        // release is installed once it is recorded.
        if (Outcome dismissed = RecoverCommit(app, report_); dismissed.failed()) return dismissed;
        const Outcome recorded = recordRelease();
        if (recorded.failed()) report_.Failed(recorded.path.filename().string(), recorded);
        return recorded;
    }
    const auto failWhole = [&](const Outcome& outcome, const std::string& name) {
        report_.Failed(name, outcome);
        return outcome;
    };

    // A barrier that fails may have lost any of the copies: none of them is put in place.
    std::vector<fs::path> received;
    for (const auto& entry : directories) received.push_back(entry.first);
    if (const platform::Status durable = platform::MakeDurable(received))
        return failWhole(SystemFailure(durable, Step::kBarrier, received.front()), StagingShown());

    CommitJournal journal(index_->sequence(), PreviousSequence(), PreviousSigners());
    FreeNames free;
    for (std::size_t position = 0; position < files_.size(); ++position) {
        PlannedFile& file = files_[position];
        if (file.state != FileState::kCopied) continue;
        const FileNames names = NamesOf(position);
        // Recovery moves or removes only the files recorded here: the copy this pass made,
        // and the installed file that its aside name will hold. Whatever stands at the
        // installed name, a link included, is kept aside, so that an undo puts it back.
        platform::FileIdentity before;
        const platform::Status installed = platform::IdentifyFile(names.installed, before);
        if (installed != 0 && installed != platform::kNothingThere) {
            Fail(position, SystemFailure(installed, Step::kStatus, names.installed));
            return failure_;
        }
        platform::FileIdentity copy;
        if (const platform::Status identified = platform::IdentifyFile(names.temporary, copy)) {
            Fail(position, SystemFailure(identified, Step::kStatus, names.temporary));
            return failure_;
        }
        int aside = CommitJournal::kNewFile;
        CommitJournal::Identity old;
        if (installed == 0) {
            if (!ChooseName(names, true, free, aside)) {
                Fail(position, Refused(Refusal::kNoTemporaryName, Step::kAside, names.installed));
                return failure_;
            }
            old = before;
            file.aside = static_cast<std::uint8_t>(aside);
        }
        journal.Add(names.indexPath, file.temporary, copy, aside, old);
    }
    if (const platform::Status written = journal.Write(app))
        return failWhole(SystemFailure(written, Step::kJournal, journalFile), kJournalName);

    // From here on a failure, or the end of the process, is undone from the journal.
    for (std::size_t position = 0; position < files_.size(); ++position) {
        PlannedFile& file = files_[position];
        if (file.state != FileState::kCopied) continue;
        const FileNames names = NamesOf(position);
        if (file.aside != kNoAside) {
            const fs::path aside = AsideNameOf(names.installed, file.aside);
            if (const platform::Status kept = platform::KeepAside(names.installed, aside)) {
                Fail(position, SystemFailure(kept, Step::kAside, aside));
                return failure_;
            }
        }
        if (const platform::Status renamed = platform::Rename(names.temporary, names.installed)) {
            Fail(position, SystemFailure(renamed, Step::kReplace, names.temporary));
            return failure_;
        }
        file.hasCopy = false;
        file.state = FileState::kSwapped;
    }
    // Every copy was on disk before its rename; the renames reach the disk here, once per
    // directory, before the journal that would undo them can go.
    for (const auto& [directory, shown] : directories) {
        if (const platform::Status flushed = platform::FlushDirectory(directory))
            return failWhole(SystemFailure(flushed, Step::kFlush, directory), shown);
    }
    if (const Outcome record = recordRelease(); record.failed())
        return failWhole(record, record.path.filename().string());
    // The commit point: once this rename is on disk the release stands.
    if (const platform::Status committed =
            platform::Move(journalFile, app / kCommittedJournalName)) {
        return failWhole(SystemFailure(committed, Step::kJournal, journalFile), kJournalName);
    }
    // Should the flush fail, a power cut could still bring the open journal back, and the
    // next run would undo the whole release: the application stays whole either way.
    IgnoreOutcome(platform::FlushDirectory(app));
    // Keeping the old files as backups is best effort, as it has always been: what it
    // leaves is the next run's to finish.
    UpdateReport leftovers;
    IgnoreOutcome(RecoverCommit(app, leftovers));
    return Succeeded();
}

void ReleasePass::Discard() {
    // The copies go from beside the installed files before the journal's undo would
    // remove them; what they and the staged downloads hold waits in the staging directory
    // for the next pass.
    KeepChecked();
    // The release has failed already; an undo that cannot end leaves its journal, and its
    // own line in the report, for the next run's recovery to start from.
    IgnoreOutcome(RecoverCommit(applicationDirectory_, report_));
}

}  // namespace vlto::update
