// One update pass over an application directory.
#pragma once

#include "platform/platform.hpp"
#include "update/outcome.hpp"
#include "update/pass_files.hpp"
#include "update/release_index.hpp"
#include "update/update_manifest.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vlto::update {

// Results of Update.
constexpr int kUpdateCompleted = 0;
constexpr int kNoManifest = 1;
constexpr int kUnreadableManifest = 131;
// Another updater is running a pass over the same directory; this one does nothing.
constexpr int kAnotherPassRunning = 2;
// The lock cannot be taken at all (a directory at its name, a file this process may not
// write): no pass runs.
constexpr int kLockUnavailable = 3;


class FileUpdater {
public:
    explicit FileUpdater(boost::filesystem::path applicationDirectory);
    virtual ~FileUpdater();

    // Takes the lock of the application directory, held until this object goes: 0 once it
    // is held, kAnotherPassRunning or kLockUnavailable. Update takes it itself when it is
    // not held yet; the launcher takes it earlier, before it closes the update interface.
    int Lock();

    // Reads `update_self`, brings every entry in place and deletes the manifest.
    // Returns kUpdateCompleted, kNoManifest, kUnreadableManifest, kAnotherPassRunning or
    // kLockUnavailable.
    int Update();

    // The steps of one entry. Update is their only caller in the program; they are public
    // so that a test can run one entry and see its result. The first entry for a base URL
    // fetches and checks that release's index; every entry is checked against it.
    int UpdateFile(const std::wstring& entry, const std::wstring& baseUrl);
    // The same entry's outcome as the pass sees it: the kind of failure, its step and its
    // path. UpdateFile gives ResultCode of it.
    Outcome UpdateEntry(const std::wstring& entry, const std::wstring& baseUrl);
    boost::filesystem::path DownloadFile(const std::wstring& entry, const std::wstring& baseUrl);

private:
    // An entry of the list, checked and looked up once for the step at hand.
    struct Entry {
        const IndexedFile* indexed = nullptr;
        std::size_t position = 0;  // its line in the index
        boost::filesystem::path installed;
        boost::filesystem::path backup;
        boost::filesystem::path staged;
        std::string url;
    };
    // Where a listed file of the index stands in the pass.
    enum class Stage : std::uint8_t {
        kUntouched, kFetching, kStaged, kCopied, kPrepared, kCurrent, kFailed
    };
    struct Progress {
        Stage stage = Stage::kUntouched;
        std::uint8_t alternative = 0;  // the number of its temporary name
    };
    // What stood at the installed name before the entry.
    enum class Before { kAbsent, kOlder, kCurrent, kUnknown };

    // Reads the manifest and brings its entries in place, in phases.
    ManifestStatus ApplyList(const boost::filesystem::path& manifest);

    // The genuine index of the release at `baseUrl`, fetched once; nullptr when it cannot
    // be fetched, is not signed by the application's key, is malformed or is older than
    // the release last installed.
    const ReleaseIndex* IndexFor(const std::wstring& baseUrl);
    // A failure for an entry that is refused: not acceptable, not in the index, or with a
    // directory that leads out of the application directory.
    Outcome Resolve(const std::wstring& text, const std::wstring& baseUrl, Entry& entry);
    Before CheckInstalled(const Entry& entry, Outcome& failure);
    Outcome PrepareStaging(const Entry& entry);
    // Downloads the entry into the staging directory, cut at its signed length.
    Outcome Fetch(const Entry& entry);
    // Reads the list once more and hands each entry that resolves to `visit`, in order.
    ManifestStatus ForEachResolved(const boost::filesystem::path& manifest,
                                   const std::function<void(const Entry&)>& visit);
    // Copies the staged file beside the installed one, checked as it is read back.
    Outcome CopyChecked(const Entry& entry, int& alternative);
    // Copies the installed file to its backup, best effort.
    void BackUp(const Entry& entry);

    boost::filesystem::path applicationDirectory_;
    ContainmentCheck containment_;
    platform::ExclusiveLock lock_;
    bool locked_ = false;
    std::wstring indexBaseUrl_;
    bool indexLoaded_ = false;
    std::unique_ptr<ReleaseIndex> index_;
};

}  // namespace vlto::update
