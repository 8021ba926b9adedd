#include "update/file_updater.hpp"

#include "platform/platform.hpp"
#include "update/commit_journal.hpp"
#include "update/download_url.hpp"
#include "update/pass_files.hpp"
#include "update/release_admission.hpp"
#include "update/release_fetch.hpp"
#include "update/release_pass.hpp"
#include "update/release_record.hpp"
#include "update/release_sequence.hpp"
#include "update/root_chain.hpp"
#include "update/update_manifest.hpp"
#include "update/update_report.hpp"
#include "update/utc_time.hpp"

#include <algorithm>
#include <exception>

namespace vlto::update {
namespace fs = boost::filesystem;

namespace {

// Strings of the manifest end at their first zero code unit.
std::wstring UpToFirstZero(const std::wstring& text) {
    return text.substr(0, text.find(L'\0'));
}

// Reads the list to its end without keeping it.
Outcome CheckList(const fs::path& manifest) {
    UpdateManifestReader reader;
    if (Outcome opened = reader.Open(manifest); opened.failed()) return opened;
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

Outcome FileUpdater::Lock() {
    // One pass at a time: a second updater would rewrite the staged files the first has
    // checked and is installing. The lock stays until this object goes, after the
    // launcher has removed the staging directory and started the next program.
    if (locked_) return Succeeded();
    const fs::path lockFile = applicationDirectory_ / kLockName;
    const platform::Status taken = lock_.Acquire(lockFile);
    if (taken == platform::kHeldElsewhere)
        return Refused(Refusal::kLockHeldElsewhere, Step::kLock, lockFile, taken);
    if (taken != 0) return SystemFailure(taken, Step::kLock, lockFile);
    locked_ = true;
    return Succeeded();
}

int PassResult(const Outcome& outcome) {
    if (!outcome.failed()) return kUpdateCompleted;
    if (outcome.code == MakeErrorCode(Refusal::kNoManifest)) return kNoManifest;
    if (outcome.code == MakeErrorCode(Refusal::kManifestRejected) ||
        outcome.code == MakeErrorCode(Refusal::kManifestUnreadable))
        return kUnreadableManifest;
    if (outcome.code == MakeErrorCode(Refusal::kLockHeldElsewhere)) return kAnotherPassRunning;
    // A lock that cannot be taken at all is no pass either: whoever can keep the lock file
    // from being locked could otherwise run a pass of their own beside this one.
    if (outcome.step == Step::kLock) return kLockUnavailable;
    if (IsDeferral(outcome)) return kReleaseDeferred;
    return kReleaseNotApplied;
}

Outcome FileUpdater::Run() {
    if (Outcome locked = Lock(); locked.failed()) return locked;

    UpdateReport report;
    const auto finish = [&](Outcome outcome) {
        // The report is for the update interface and the vendor's support; a pass is not
        // failed for want of one.
        IgnoreOutcome(report.Write(applicationDirectory_, PassResult(outcome)));
        return outcome;
    };

    // A commit that an earlier run left open is finished or undone before anything else,
    // whether or not a manifest is left and whether or not its server can be reached.
    // Both journals are handled, and no commit starts while either still stands.
    if (Outcome recovered = RecoverCommit(applicationDirectory_, report); recovered.failed())
        return finish(recovered);

    const fs::path manifest = applicationDirectory_ / kManifestName;
    platform::Status error = 0;
    if (!Exists(manifest, error))
        return finish(Refused(Refusal::kNoManifest, Step::kManifest, manifest, error));

    // The pass reads its own copy, so that a manifest rewritten or cut meanwhile changes
    // nothing it does; and it deletes the manifest only if that still holds what it read.
    const fs::path snapshot = applicationDirectory_ / kManifestSnapshotName;
    struct SnapshotRemover {
        const fs::path& file;
        // Best effort: a copy left behind is replaced by the next pass's.
        ~SnapshotRemover() {
            if (!IsFreeName(file)) IgnoreOutcome(platform::Remove(file));
        }
    } removeSnapshot{snapshot};
    // Best effort: the copy makes its file new, removing what stands at the name first.
    if (!IsFreeName(snapshot)) IgnoreOutcome(platform::Remove(snapshot));
    if (const platform::Status copied = platform::Copy(manifest, snapshot))
        return finish(Refused(Refusal::kManifestRejected, Step::kManifest, manifest, copied));

    Outcome applied;
    try {
        // The whole list is read once before anything is done, so that a list found cut
        // short or malformed changes nothing.
        if (Outcome checked = CheckList(snapshot); checked.failed()) return finish(checked);
        applied = ApplyList(snapshot, report);
    } catch (const std::exception&) {
        // Running out of memory while the list is read is one more unreadable list; a
        // commit it cut short is undone before the pass ends.
        if (Outcome recovered = RecoverCommit(applicationDirectory_, report); recovered.failed())
            return finish(recovered);
        return finish(Refused(Refusal::kManifestUnreadable, Step::kManifest, snapshot));
    }
    if (applied.failed()) return finish(applied);

    // The manifest goes only now, so a pass that was cut short runs again next time; and
    // only if it is still the list this pass applied: a new one waits for the next run.
    // The copy goes first, so that an interruption between the two leaves the manifest,
    // and with it a pass to run again, rather than a stray copy.
    // Both are best effort: the release is installed either way, and a manifest that stays
    // finds every file current next time.
    const bool unchanged = SameContent(manifest, snapshot);
    IgnoreOutcome(platform::Remove(snapshot));
    if (unchanged) IgnoreOutcome(platform::Remove(manifest));
    return finish(Succeeded());
}

std::unique_ptr<ReleasePass> FileUpdater::NewPass(const std::wstring& baseUrl,
                                                  UpdateReport& report) {
    return std::make_unique<ReleasePass>(
        applicationDirectory_, baseUrl, containment_,
        [this, baseUrl, &report](Outcome& failure) { return IndexFor(baseUrl, report, failure); },
        report);
}

Outcome FileUpdater::ApplyList(const fs::path& manifest, UpdateReport& report) {
    // The list is read once more, entry by entry, into the plan, which keeps a few bytes
    // per file of the release and nothing of the list itself.
    UpdateManifestReader reader;
    if (Outcome opened = reader.Open(manifest); opened.failed()) return opened;
    std::wstring baseUrl;
    if (!reader.Next(baseUrl)) return Refused(Refusal::kManifestUnreadable, Step::kManifest, manifest);
    baseUrl = UpToFirstZero(baseUrl);
    const std::unique_ptr<ReleasePass> pass = NewPass(baseUrl, report);
    for (std::wstring text; reader.Next(text);) {
        // An entry skipped holds nothing back; without a genuine index nothing of the
        // release can be applied.
        const Outcome planned = pass->Plan(UpToFirstZero(text));
        if (planned.failed() && pass->failure().failed()) return pass->failure();
    }
    if (Outcome read = reader.status(); read.failed()) return read;
    return pass->Apply();
}

const ReleaseIndex* FileUpdater::IndexFor(const std::wstring& baseUrl, UpdateReport& report,
                                          Outcome& failure) {
    if (indexLoaded_ && indexBaseUrl_ == baseUrl) {
        failure = indexFailure_;
        return index_.get();
    }
    indexLoaded_ = true;
    indexBaseUrl_ = baseUrl;
    index_.reset();
    const fs::path staging = applicationDirectory_ / kStagingDirectoryName;
    const auto fail = [&](Outcome outcome) -> const ReleaseIndex* {
        indexFailure_ = outcome;
        failure = outcome;
        return nullptr;
    };
    // Nothing is written through a staging directory that leads out of the application
    // directory.
    if (!ParentStaysInside(applicationDirectory_, staging / kReleaseIndexName))
        return fail(Refused(Refusal::kLinkLeadsOut, Step::kIndex, staging));
    // The index is judged under the newest root the chain leads to.
    UpdateRoot root;
    std::string problem;
    if (!LoadInstalledRoot(applicationDirectory_, root, problem)) {
        report.Root("unreadable", kTrustedRootName, problem);
        return fail(Refused(Refusal::kNoTrustedRoot, Step::kIndex,
                            applicationDirectory_ / kTrustedRootName));
    }
    if (const std::string rule = BrokenBaseUrlRule(baseUrl); !rule.empty()) {
        Outcome refused = Refused(Refusal::kBaseUrlRefused, Step::kIndex, fs::path(baseUrl));
        refused.detail = rule;
        return fail(refused);
    }
    const fs::path app = applicationDirectory_;
    const RootWalk walk = WalkRoots(
        staging, baseUrl, std::move(root),
        [&app](const UpdateRoot&, const std::string& text) { return InstallRoot(app, text); },
        [&report](const UpdateRoot& taken) {
            report.Root("accepted", std::string(kRootsDirectoryName) + "/" +
                                        std::to_string(taken.version),
                        "now the installed root");
        });
    if (walk.stoppedAt) {
        std::string reason = walk.stopReason;
        if (walk.status != 0) reason += ": " + platform::SystemMessage(walk.status);
        reason += walk.keepFailure != 0
                      ? "; nothing is installed"
                      : "; the index is judged under root " + std::to_string(walk.root.version);
        report.Root("refused", std::string(kRootsDirectoryName) + "/" + std::to_string(*walk.stoppedAt),
                    reason);
    }
    if (walk.keepFailure != 0) {
        return fail(SystemFailure(walk.keepFailure, Step::kRecord,
                                  applicationDirectory_ / kTrustedRootName));
    }
    // The time now is never earlier than the start of the latest index installed, so a
    // clock set back revives nothing that has expired.
    const ReleaseRecord record = ReadReleaseRecord(applicationDirectory_);
    const std::uint64_t now = std::max(UtcNow(), record.validFrom);
    // A chain whose newest root has expired may be one a mirror froze in time: nothing is
    // installed under it until the vendor publishes the next.
    if (RootExpired(walk.root, now)) {
        report.Root("expired", kTrustedRootName,
                    "root " + std::to_string(walk.root.version) + " expired at " +
                        ShownUtcStamp(*walk.root.expires) + "; the time now is " +
                        ShownUtcStamp(now));
        return fail(Refused(Refusal::kRootExpired, Step::kIndex,
                            applicationDirectory_ / kTrustedRootName));
    }

    // A release signed by a key the root has since dropped may have been numbered by
    // whoever stole the key: its number holds nothing back, and the root's floor does.
    const bool signerDropped = !SignersStillListed(record.signedBy, walk.root);
    const std::uint64_t floor = walk.root.floor;
    const auto notOlderThanInstalled = [this, signerDropped, floor](std::uint64_t sequence) {
        if (signerDropped) return sequence >= floor;
        return IsAcceptableSequence(applicationDirectory_, sequence);
    };
    IndexBinding binding;
    binding.base = baseUrl;
    binding.baseRequired = record.boundToBase;
    binding.now = now;
    binding.validRequired = record.validSeen;
    IndexFetch fetch = FetchReleaseIndex(staging, baseUrl, walk.root, notOlderThanInstalled,
                                         nullptr, binding);
    if (!fetch.fetched()) return fail(std::move(fetch.outcome));
    // Whether this install takes the release is settled before any of it is staged.
    if (Outcome admitted = AdmitRelease(applicationDirectory_, *fetch.index); admitted.failed()) {
        if (IsDeferral(admitted)) report.SetSequence(fetch.index->sequence());
        return fail(admitted);
    }
    indexFailure_ = Succeeded();
    index_ = std::move(fetch.index);
    return index_.get();
}

int FileUpdater::UpdateFile(const std::wstring& text, const std::wstring& baseUrl) {
    return ResultCode(UpdateEntry(text, baseUrl));
}

Outcome FileUpdater::UpdateEntry(const std::wstring& text, const std::wstring& baseUrl) {
    UpdateReport report;
    const std::unique_ptr<ReleasePass> pass = NewPass(baseUrl, report);
    if (Outcome planned = pass->Plan(text); planned.failed()) return planned;
    return pass->Apply();
}


}  // namespace vlto::update
