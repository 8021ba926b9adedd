// One update pass over an application directory.
#pragma once

#include "platform/platform.hpp"
#include "update/outcome.hpp"
#include "update/pass_files.hpp"
#include "update/release_index.hpp"
#include "update/update_manifest.hpp"

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>

namespace vlto::update {

// Results of Update, each the number of one kind of outcome of Run (PassResult).
constexpr int kUpdateCompleted = 0;
constexpr int kNoManifest = 1;
constexpr int kUnreadableManifest = 131;
// Another updater is running a pass over the same directory; this one does nothing.
constexpr int kAnotherPassRunning = 2;
// The release was not applied: its index, or one of its files, failed. Every installed
// file keeps the content it had and the manifest stays for another try.
constexpr int kReleaseNotApplied = 3;
// The lock cannot be taken at all (a directory at its name, a file this process may not
// write): no pass runs.
constexpr int kLockUnavailable = 4;
// The release is genuine but rolled out to part of the installs, and this one is not
// drawn into it yet: nothing changes, the manifest stays, and the application starts.
constexpr int kReleaseDeferred = 6;

// The result of Update, and the report's, for an outcome of Run: kUpdateCompleted for
// success, kNoManifest for Refusal::kNoManifest, kUnreadableManifest for
// kManifestRejected and kManifestUnreadable, kAnotherPassRunning for kLockHeldElsewhere,
// kLockUnavailable for any other failure at the lock step, kReleaseDeferred for a deferral
// (IsDeferral), and kReleaseNotApplied for every other failure.
int PassResult(const Outcome& outcome);

class ReleasePass;
class UpdateReport;

class FileUpdater {
public:
    explicit FileUpdater(boost::filesystem::path applicationDirectory);
    virtual ~FileUpdater();

    // Takes the lock of the application directory, held until this object goes: success
    // once it is held, Refusal::kLockHeldElsewhere while another pass holds it, or the
    // system's code of what kept it from being taken. Update takes it itself when it is not
    // held yet; the launcher takes it earlier, before it closes the update interface.
    Outcome Lock();

    // Finishes or undoes a commit an earlier run left, then reads `update_self` and applies
    // the release it names, whole or not at all, and writes `update_report`. Its outcome:
    // success, or what kept the release from being applied.
    Outcome Run();
    // Run's outcome as its number (PassResult): kUpdateCompleted, kNoManifest,
    // kUnreadableManifest, kAnotherPassRunning, kReleaseNotApplied, kLockUnavailable or
    // kReleaseDeferred.
    int Update() { return PassResult(Run()); }

    // A release of one entry, through the same phases as Update: 0, kEntryRefused (5) or
    // the system error code of the step that failed. Update is their only caller in the
    // program; they are public so that a test can run one entry and see its result.
    int UpdateFile(const std::wstring& entry, const std::wstring& baseUrl);
    // The same entry's outcome: the kind of failure, its step and its path.
    Outcome UpdateEntry(const std::wstring& entry, const std::wstring& baseUrl);

private:
    // Plans every entry of the list and applies the release.
    Outcome ApplyList(const boost::filesystem::path& manifest, UpdateReport& report);
    std::unique_ptr<ReleasePass> NewPass(const std::wstring& baseUrl, UpdateReport& report);

    // The genuine index of the release at `baseUrl`, fetched once; nullptr and why, when it
    // cannot be fetched, is not signed by the application's key, is malformed or is older
    // than the release last installed.
    const ReleaseIndex* IndexFor(const std::wstring& baseUrl, UpdateReport& report,
                                 Outcome& failure);

    boost::filesystem::path applicationDirectory_;
    ContainmentCheck containment_;
    platform::ExclusiveLock lock_;
    bool locked_ = false;
    std::wstring indexBaseUrl_;
    bool indexLoaded_ = false;
    Outcome indexFailure_;
    std::unique_ptr<ReleaseIndex> index_;
};

}  // namespace vlto::update
