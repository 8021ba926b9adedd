// What became of one step of the pass, or of the pass as a whole: success, or a failure
// with its kind, the step that failed and the path it failed on. The manifest's reader,
// the form decoder, the lock and the phases of a release all answer with it. The integer
// results are made from it in one place each: PassResult for Update, ResultCode for
// UpdateFile.
#pragma once

#include "platform/platform.hpp"

#include <boost/filesystem/path.hpp>

#include <string>
#include <system_error>

namespace vlto::update {

// Result of UpdateFile for an entry that was refused, could not be downloaded or is not
// the file the release index vouches for. Every other non-zero result is the system
// error code of the step that failed.
constexpr int kEntryRefused = 5;

// The steps of an entry, in the order they run.
enum class Step {
    kNone,
    kLookup,         // checking the entry and finding it in the release index
    kStatus,         // asking what stands at the installed name
    kDirectory,      // creating a missing directory
    kDownload,       // fetching the file into the staging directory
    kTemporaryName,  // finding a free name beside the installed file
    kCopy,           // the checked copy to that name
    kReplace,        // putting the copy in place
    // Steps of the release as a whole.
    kIndex,          // fetching and checking the release index
    kBarrier,        // making every checked copy durable
    kJournal,        // writing the record of the commit
    kAside,          // keeping the installed file aside for the undo
    kFlush,          // making the renames durable
    kRecord,         // recording the installed release: its sequence, what its index showed
    kRecovery,       // finishing or undoing a commit an earlier run left
    kSpace,          // judging whether the disk holds what the release will write
    kRollout,        // drawing whether this install takes a release rolled out in part
    kManifest,       // reading the update manifest
    kDecode,         // decoding a form of a file into the file
    kLock,           // taking the lock of the application directory
};

const char* StepName(Step step);

// Why an entry is refused when no system call failed.
enum class Refusal {
    kNotAcceptable = 1,  // empty, or with a ".." element
    kNotIndexed,         // no genuine index, or the index does not list it
    kLinkLeadsOut,       // a directory on its way leads out of the application directory
    kNotDownloaded,      // the download failed (its system code is the cause)
    kNotGenuine,         // another length or digest than the index gives
    kNoTemporaryName,    // every temporary name beside the installed file is taken
    kIndexNotDownloaded, // update_index cannot be downloaded
    kOlderRelease,       // the release is older than the one last installed
    kBaseUrlRefused,     // the base URL names nothing the updater may download from
    kJournalDamaged,     // an earlier run's record of its commit cannot be read
    kOtherRelease,       // the index belongs to a release published at another base URL
    kUnboundIndex,       // the index names no base URL, where an installed one did
    kUpdatersOwnName,    // the entry names one of the updater's own files or directories
    kDeviceName,         // an element of the entry names a Windows device
    kJournalNotOwn,      // a record of a commit that no pass of this user can have written
    kNotRecordedFile,    // a file at a name a record gives is not the file recorded there
    kNoTrustedRoot,      // the installed root (or key) cannot be read
    kRootExpired,        // the root releases are judged under has expired
    kIndexNotValid,      // the time now is outside the index's valid times
    kUnvalidatedIndex,   // the index has no valid times, where an installed one had
    kNoSpace,            // the disk has less free space than the release will write
    kOtherChannel,       // the index is of a channel that update_channel does not list
    kNoChannel,          // the index names no channel, and update_channel lists some
    kChannelListUnread,  // update_channel stands but cannot be taken as this install's list
    kDeferred,           // the release is rolled out to part of the installs, not this one
    kInstallIdUnkept,    // update_install_id could not be drawn or kept
    kManifestRejected,   // the manifest cannot be opened, or its header is not one the reader knows
    kManifestUnreadable, // the list after the manifest's header is malformed, cut short or empty
    // A form that does not decode into its file. Their texts follow the form's name in the
    // report ("the compressed form is above the decoder's bound").
    kFormUnreadable,     // the form or the reference could not be read
    kFormTooLarge,       // the file or the reference is above kMaxDecodedFormBytes
    kFormMalformed,      // not one whole zstd frame, or a window above the decoder's limit
    kFormBeyondLength,   // decodes to more bytes than the file's signed length
    kFormShort,          // ends before the file's signed length
    kFormNotGenuine,     // the decoded bytes are not the file's signed digest
    kFormNoMemory,       // no memory for the decoder
    kFormUnwritable,     // the decoded file could not be made or written
    kFormSourceNotOwn,   // the installed file a patch is made from is not the updater's user's own
    kLockHeldElsewhere,  // another pass holds the lock of the application directory
    kNoManifest,         // there is no update manifest: nothing to apply
    kSignatureNotDownloaded,  // update_index.minisig cannot be downloaded
    kIndexUnreadable,         // the downloaded index cannot be read back
    kIndexNotSigned,          // too few of the root's release keys signed the index
    kIndexMalformed,          // the signed index breaks its format
    kCertificateRefused,      // the server's TLS certificate is not trusted, or not for it
    kSignatureUnreadable,     // the downloaded update_index.minisig cannot be read back
};

// The category of Refusal codes; std::system_category() holds the system's own.
const std::error_category& RefusalCategory();
std::error_code MakeErrorCode(Refusal refusal);

struct [[nodiscard]] Outcome {
    std::error_code code;   // empty on success
    // For a refusal that a system call brought about (a download that failed, a manifest
    // that could not be opened), that call's own code.
    std::error_code cause;
    Step step = Step::kNone;
    boost::filesystem::path path;
    // What the report adds to the reason, when the code alone does not say it.
    std::string detail;

    bool failed() const { return static_cast<bool>(code); }
};

Outcome Succeeded();
Outcome Refused(Refusal refusal, Step step, const boost::filesystem::path& path,
                platform::Status cause = 0);
// A system call that failed with the system's own code.
Outcome SystemFailure(platform::Status status, Step step, const boost::filesystem::path& path);

// For a call made only for what it may achieve, whose failure changes nothing the caller
// does next; the reason stands in a comment where it is made.
inline void IgnoreOutcome(const Outcome&) {}
inline void IgnoreOutcome(platform::Status) {}

// The result of UpdateFile: 0, kEntryRefused (5) for every refusal, or the system code of
// the step that failed. A system code that happens to be 5 (EIO, access denied) comes out
// as 5 too, as the result codes have always had it; the Outcome tells them apart.
int ResultCode(const Outcome& outcome);

// Whether the outcome is a release this install does not take yet (a rollout it is not
// drawn into): nothing failed, and nothing is done.
bool IsDeferral(const Outcome& outcome);

}  // namespace vlto::update
