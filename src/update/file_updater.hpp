// One update pass over an application directory.
#pragma once

#include "platform/platform.hpp"
#include "update/release_index.hpp"
#include "update/update_manifest.hpp"

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>

namespace vlto::update {

// Results of Update.
constexpr int kUpdateCompleted = 0;
constexpr int kNoManifest = 1;
constexpr int kUnreadableManifest = 131;
// Another updater is running a pass over the same directory; this one does nothing.
constexpr int kAnotherPassRunning = 2;

// Result of UpdateFile for an entry that was refused, could not be downloaded or is not
// the file the release index vouches for. Every other non-zero result is the system
// error code of the step that failed.
constexpr int kEntryRefused = 5;

class FileUpdater {
public:
    explicit FileUpdater(boost::filesystem::path applicationDirectory);
    virtual ~FileUpdater();

    // Reads `update_self`, brings every entry in place and deletes the manifest.
    // Returns kUpdateCompleted, kNoManifest, kUnreadableManifest or kAnotherPassRunning.
    int Update();

    // The steps of one entry. Update is their only caller in the program; they are public
    // so that a test can run one entry and see its result. The first entry for a base URL
    // fetches and checks that release's index; every entry is checked against it.
    int UpdateFile(const std::wstring& entry, const std::wstring& baseUrl);
    boost::filesystem::path DownloadFile(const std::wstring& entry, const std::wstring& baseUrl);

private:
    // Reads the manifest and runs UpdateFile for each entry as it is read.
    ManifestStatus ApplyList(const boost::filesystem::path& manifest);

    // The genuine index of the release at `baseUrl`, fetched once; nullptr when it cannot
    // be fetched, is not signed by the application's key, is malformed or is older than
    // the release last installed.
    const ReleaseIndex* IndexFor(const std::wstring& baseUrl);
    // The entry's line in that index, or nullptr.
    const IndexedFile* Indexed(const std::wstring& entry, const std::wstring& baseUrl);

    boost::filesystem::path applicationDirectory_;
    platform::ExclusiveLock lock_;
    std::wstring indexBaseUrl_;
    bool indexLoaded_ = false;
    std::unique_ptr<ReleaseIndex> index_;
};

}  // namespace vlto::update
