// One release applied whole or not at all: the plan of every file the list names, then
// the phases that each start from the state the one before left.
//
//   plan      each entry of the list is looked up once; one small record per file of the
//             index says where that file stands. Entries that name no file of the release
//             are skipped and do not hold the release back.
//   stage     each installed file is compared with the index, a file a failed pass left
//             checked in `update/` is taken back, and the free space is judged against what
//             the rest will write; then
//             every file that is not already current is downloaded into `update/`, many
//             side by side; a small one is copied beside its installed name, checked, as
//             soon as it has arrived. Where the index names other forms of a file, the
//             first that applies travels instead: the patch from the installed file's
//             digest, else the compressed form. A form is checked against its own digest
//             once it has arrived beside the staged name and decoded into it, judged
//             against the file's signed length and digest; a form that fails in any way gives way to
//             the next (the whole file last), fetched in another round of the same pass.
//   check     every other downloaded file is copied beside its installed name, checked as
//             it is read back.
//   commit    one barrier makes the copies durable; the journal is written; each installed
//             file is kept aside and its copy renamed in; the renames are flushed; the
//             release's sequence is recorded; the journal's rename is the commit point;
//             the old files become the backups.
//
// The first failure of any file of the release ends the release: the transfers not yet
// begun are not started, the copies are moved into `update/` for the next pass, and a
// commit under way is undone, so that every installed file keeps its old content.
#pragma once

#include "platform/platform.hpp"
#include "update/outcome.hpp"
#include "update/pass_files.hpp"
#include "update/release_index.hpp"
#include "update/update_report.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vlto::update {

class ReleasePass {
public:
    // Gives the genuine index of the release, or nullptr and why not.
    using IndexSource = std::function<const ReleaseIndex*(Outcome& failure)>;

    ReleasePass(const boost::filesystem::path& applicationDirectory, std::wstring baseUrl,
                ContainmentCheck& containment, IndexSource index, UpdateReport& report);

    // Plans one entry of the list: its outcome when it is skipped or ends the release.
    Outcome Plan(const std::wstring& entry);
    // Runs every phase after the plan; the first failure that ended the release, if any.
    // With `stageOnly`, only the downloads run, and nothing is copied beside an installed
    // file.
    Outcome Apply(bool stageOnly = false);
    // The first failure that ended the release, or success.
    const Outcome& failure() const { return failure_; }
    // The staged file of the first file planned, once staged.
    boost::filesystem::path FirstStaged() const;

private:
    enum class FileState : std::uint8_t {
        kUnlisted, kListed, kCurrent, kFetching, kStaged, kCopied, kSwapped, kFailed
    };
    static constexpr std::uint8_t kNoAside = 0xFF;
    // The ways a file may travel, in the order they are tried.
    // The whole file travels a second time, from its first byte, only after its first
    // whole download arrived with other bytes than the index gives: a download the network
    // cut is joined from parts, and a server that answers a part with other bytes spoils
    // that download alone.
    enum class Attempt : std::uint8_t { kPatch, kCompressed, kWhole, kWholeAgain };
    // What the pass keeps for each file of the index: five bytes.
    struct PlannedFile {
        FileState state = FileState::kUnlisted;
        std::uint8_t temporary = 0;  // the number of its temporary name
        std::uint8_t aside = kNoAside;
        bool hasCopy = false;  // its checked copy stands at the temporary name
        Attempt attempt = Attempt::kPatch;  // the form fetched, or to be fetched next
    };
    // The names of one file, built when a phase needs them.
    struct FileNames {
        std::string indexPath;
        boost::filesystem::path installed;
        boost::filesystem::path staged;
        std::string url;
    };
    class StagingQueue;

    FileNames NamesOf(std::size_t position) const;
    bool Fail(std::size_t position, const Outcome& outcome);
    // Starts the download of a listed file, or settles it without one.
    bool BeginStaging(std::size_t position, platform::DownloadRequest& request);
    // Settles the download of `request` (its id is the file's position), which ended
    // with `result`; with `copyOnArrival`, a small file is copied beside its installed name
    // at once.
    void Staged(const platform::DownloadRequest& request, platform::Status result,
                bool copyOnArrival);
    // Where the bytes of a cut download of the file's current form wait for a later pass,
    // with that form's signed length; an empty path when no such name is free of the
    // release's own files.
    boost::filesystem::path PartialOf(std::size_t position, std::uint64_t& length) const;
    // Whether an earlier pass may have left parts of downloads, or whole checked ones, in
    // the staging directory.
    bool PartialsMayStand();
    // Removes from the staging directory what an earlier pass kept (parts and checked
    // downloads) that no file or form of this index names, and notes whether anything
    // stays: what is kept is then never more than one file per digest of the release.
    void SweepKept();
    // Where a whole download, checked, waits after a failed pass for the next one, named
    // by the file's signed digest; an empty path when no such name is free of the
    // release's own files.
    boost::filesystem::path KeptOf(std::size_t position) const;
    // Takes what a failed pass kept for the file as its staged download, once its bytes
    // are checked again; false when nothing of the updater's own serves.
    bool AdoptKept(std::size_t position);
    // Settles, before any transfer, which files are already the release's and which a
    // kept download serves, and judges the free space against what the rest will write.
    // False when that ended the release.
    bool Survey();
    // Keeps, for the next pass, every checked copy and whole staged download of a failed
    // one.
    void KeepChecked();
    // Keeps what a failed download of the file left at `staged` (the file's staged name, or
    // its form's), for a later transfer to continue.
    void KeepPartial(std::size_t position, const boost::filesystem::path& staged);
    // Picks the form a file travels in from its current attempt on: the form's number in
    // the index, or false for the whole file.
    bool ChooseForm(std::size_t position, const std::optional<Sha256Digest>& installed,
                    std::size_t& form);
    // Whether the file has a patch and `installed` is small enough to be a patch's source.
    bool MayBePatched(std::size_t position, const boost::filesystem::path& installed) const;
    // Judges the form staged for a file, whose download ended with `downloaded`, and
    // decodes it into the file's staged name; otherwise false, and the step and the
    // reason for the report.
    bool DecodeStaged(std::size_t position, platform::Status downloaded, std::string& step,
                      std::string& reason);
    // Where a form of a file is staged: beside the file's staged name, under a name no
    // file of the release is staged at.
    boost::filesystem::path FormStagedName(std::size_t position, IndexedForm::Kind kind) const;
    Outcome CopyChecked(std::size_t position);
    // Sends a whole file whose copy was refused for its content back for its last download;
    // false when it has had it, or was refused for another reason.
    bool FetchAgain(std::size_t position, const Outcome& refused);
    // A name beside `installed` that nothing stands at and no file of the release has.
    bool ChooseName(const FileNames& names, bool aside, FreeNames& free, int& alternative) const;
    // Chooses every temporary name and writes them down before the first copy.
    Outcome Prepare();
    Outcome Commit();
    std::optional<std::uint64_t> PreviousSequence() const;
    // The release record's signers before this commit, kept in its journal for an undo.
    std::string PreviousSigners() const;
    // Puts everything back after a failure: the commit's undo, then the copies.
    void Discard();

    const boost::filesystem::path& applicationDirectory_;
    std::wstring baseUrl_;
    // The pass's own, so that what one plan judged is never taken for the next pass's.
    ContainmentCheck containment_;
    IndexSource indexSource_;
    UpdateReport& report_;
    const ReleaseIndex* index_ = nullptr;
    std::vector<PlannedFile> files_;
    // The form in flight of each file that travels as a form (no more than the transfers
    // running at once).
    std::map<std::size_t, std::size_t> formInFlight_;
    // What the engine told of the download now being settled, beyond its code.
    platform::DownloadFailure explained_;
    // A form failed and its file waits for its next form.
    bool retry_ = false;
    // Known once the first download is about to start.
    std::optional<bool> partialsMayStand_;
    // The installed file's digest, read while surveying, of each file a patch may serve.
    std::map<std::size_t, Sha256Digest> installedDigests_;
    // The directories made or found for the staged and the installed files so far.
    EnsuredDirectories stagingDirectories_;
    EnsuredDirectories installedDirectories_;
    std::size_t firstPlanned_ = 0;
    bool planned_ = false;
    Outcome failure_;
};

}  // namespace vlto::update
