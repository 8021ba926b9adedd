// Everything the updater needs from the operating system.
//
// The core (src/update, src/launcher, src/main.cpp) includes no OS header and never asks
// which system it runs on; it calls the operations declared here. The files of posix/ or
// of win32/ implement them, one concern to a file, and CMake builds the folder of the
// system it builds for beside common/, which both share; common/system_calls.cpp puts the
// chosen folder's operations in the table of calls.
//
// Every operation that fails returns the system's own error code, taken on the line that
// failed: errno on POSIX, GetLastError() on Windows, and nothing else: a library's own
// codes (libcurl's, an HRESULT) are turned into the system code that says the same, so
// that one number never means two things. Zero means success.
#pragma once

#include "platform/common/scoped_handle.hpp"
#include "platform/common/transfer_limits.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vlto::platform {

namespace fs = boost::filesystem;

// 0 on success, otherwise the system error code of the call that failed.
using Status = int;

// Text in the form the system takes for file names and command lines: bytes (UTF-8 by
// convention) on POSIX, UTF-16 code units on Windows. It is the path type's own string,
// so converting between the two never loses anything.
using NativeString = fs::path::string_type;

// Prepares the process for path conversions. On POSIX it makes wide strings convert to
// UTF-8 file names (the "C" locale cannot convert anything outside ASCII); on Windows the
// library's default, the ANSI code page, stays. Call once, before any path is built.
void InitializePaths();

// Gives up a console that the system made for this process alone, with its window: on
// Windows, a console program started by a window program gets one, and keeps it on the
// screen, empty, until it ends. A console shared with the program that started it stays.
// Nothing on POSIX, where a terminal is never the process's own. Call first of all.
void DetachOwnConsole();

// The program's own path and its arguments (without the program), as the system gave them.
// On Windows they are taken from the wide command line (GetCommandLineW), so a program
// installed under a name outside the ANSI code page still knows where it is; argc and argv
// are not used there. On POSIX they are argv, byte for byte.
struct Invocation {
    fs::path program;
    std::vector<NativeString> arguments;
};
Invocation ReadInvocation(int argc, char** argv);

// Confines every write of this process to `root`: from this call on, each call of the
// table that creates, writes, renames or removes a name under `root` (by its path, taken
// as written: `root` / something) opens the directories on the way from `root` itself at
// the moment of the call, without following any link except the ones it resolves on its
// own, and only while those stay inside `root`. A name whose way leads out fails that
// call with kLeadsOut; a directory swapped for a link after any earlier check is met here.
// On POSIX each directory is opened O_NOFOLLOW with openat(2) from the one before it; on
// Windows each is held open, its deletion and renaming shared with nobody, for the length
// of the call, and a reparse point on the way is judged by the directory it leads to.
// Names outside `root` are used as they are. `root` itself may be reached through links.
// The directories kept open between calls are judged once per phase
// (JudgeKeptDirectoriesAgain).
void ConfineWritesTo(const fs::path& root);
// Starts a new phase of the confinement. On POSIX the directories that calls under `root`
// opened are kept open for the next calls into them, and each directory on the way to a
// kept one is checked (still at its name, a directory, no link, the same one) at its first
// use in each phase, not at every use: a directory swapped for a link after that is met
// by the first call into it in the next phase, and until then a call into it writes into
// the directory that was judged, wherever it now stands. A caller starts a phase where the
// work on a set of files begins (staging, the commit, a recovery). Nothing on Windows,
// where each call judges the directories on its way for its own length.
void JudgeKeptDirectoriesAgain();
// Ends the confinement: names are used as they are written again. For a process that goes
// on after a pass over one directory to work elsewhere (a test).
void EndWriteConfinement();

// What a call confined by ConfineWritesTo returns for a name whose way leads out: EXDEV on
// POSIX, ERROR_NOT_SAME_DEVICE on Windows.
extern const int kLeadsOut;

// Whether a result says that nothing stands at the name: a download's 404 or 410, or a
// local file or directory missing, a folder on its way included. ENOENT on POSIX;
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND on Windows. The core asks this, never a
// system's own code.
bool IsNotFound(Status status);
// Whether a write failed for want of space on the disk: ENOSPC or EDQUOT on POSIX;
// ERROR_DISK_FULL or ERROR_HANDLE_DISK_FULL on Windows.
bool IsDiskFull(Status status);
// A name in a directory as the system matches it against the others there, so that two
// names with one key are one name: itself on POSIX, whose file systems tell case apart; on
// Windows without the trailing dots and spaces the system drops, in upper case as the
// system maps it.
NativeString NameKey(const NativeString& name);

// An open file as the system names it, a descriptor on POSIX and a HANDLE on Windows,
// held as an integer so that this header needs no system header. Close is each
// platform's own.
struct SystemFileTraits {
    using Handle = std::intptr_t;
    static constexpr Handle Invalid() { return -1; }
    static bool IsValid(Handle file) { return file != -1; }
    static void Close(Handle file);
};
using SystemFile = ScopedHandle<SystemFileTraits>;

// A file opened for reading, closed when the object goes. On Windows it is opened by its
// wide path, shared with other processes for reading and writing but not for deletion.
// Only a regular file opens, and opening never blocks: a directory fails (EISDIR on POSIX,
// ERROR_ACCESS_DENIED on Windows), and so does anything else that is not a file on a
// disk, such as a FIFO, a pipe or a device (EINVAL on POSIX, ERROR_INVALID_PARAMETER on
// Windows). A symbolic link (or any reparse point) at the name itself is not followed:
// it fails with ELOOP on POSIX, ERROR_CANT_RESOLVE_FILENAME on Windows, so that a file
// the pass wrote and reads back cannot be swapped for a link to another.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    [[nodiscard]] Status Open(const fs::path& file);
    // Reads up to `size` bytes; `received` is 0 only at the end of the file.
    [[nodiscard]] Status Read(char* buffer, std::size_t size, std::size_t& received);
    // The size of the open file in bytes.
    [[nodiscard]] Status Size(std::uint64_t& size);

private:
    SystemFile file_;
};

class MappedFile;
namespace native {
Status MapForReading(const fs::path& file, std::uint64_t maxBytes, MappedFile& mapping);
Status MapNewFile(const fs::path& file, std::uint64_t size, MappedFile& mapping);
}  // namespace native

// A file's bytes in the process's address space, unmapped and closed when the object
// goes: the system pages them in as they are touched and may drop them again, so what is
// resident is what was used lately, not the file. Made by MapForReading (read only) or
// MapNewFile (a new file, writable). A file of no bytes maps to no memory at all.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return static_cast<const char*>(view_); }
    char* writable() const { return writable_ ? static_cast<char*>(view_) : nullptr; }
    std::size_t size() const { return size_; }
    // Gives back the memory that holds the first `bytes` bytes, as far as whole pages go:
    // they stay in the file (what was written to a new file too) and a later access reads
    // them in again. madvise(MADV_DONTNEED) on POSIX; VirtualUnlock on Windows, which takes
    // pages that are not locked out of the working set. The memory is only a hint to give
    // back: a failure leaves the mapping as it was, and its code is the result.
    Status Release(std::size_t bytes) const;
    // Unmaps the view and closes the file; the first error met, 0 otherwise. The object
    // holds nothing afterwards.
    [[nodiscard]] Status Close();

private:
    friend Status native::MapForReading(const fs::path&, std::uint64_t, MappedFile&);
    friend Status native::MapNewFile(const fs::path&, std::uint64_t, MappedFile&);

    void* view_ = nullptr;
    std::size_t size_ = 0;
    bool writable_ = false;
    SystemFile file_;
    // The file mapping object behind the view on Windows; unused on POSIX.
    std::intptr_t section_ = 0;
};

// What MapForReading returns for a file longer than it was allowed to map: EFBIG on
// POSIX, ERROR_FILE_TOO_LARGE on Windows.
extern const int kTooLargeToMap;

// What MapForReading returns on POSIX for a file that is not this user's own: EPERM
// (ERROR_NOT_OWNER on Windows, where it is never returned).
extern const int kNotOwnFile;

// An exclusive lock taken through a lock file, held until the object goes; the system
// releases it when the process ends, however it ends. The file is created when missing
// (mode 0600 on POSIX) and never deleted while it is the lock (deleting a lock file lets
// two processes lock two different files). Only a process that can write the file can
// hold the lock: it is opened for writing, never through a link. POSIX: flock(2) on a
// descriptor opened O_WRONLY | O_NOFOLLOW; Windows: the file opened for writing with no
// sharing at all, a sharing violation meaning that another process holds it. A symbolic
// link at the name, or a hard link to another file, is replaced by a new file (a hard
// link only while its file is locked, so that no holder loses it). So is a lock file that
// is not this user's own (FileIdentity::own: another user's, or one others may write) and
// a directory at the name, so that another user can neither hold the lock nor keep it from
// being made. POSIX: a new lock file, already locked, is made as the lock's name with ".new"
// added and exchanged with what stands there in one step (renameat2 RENAME_EXCHANGE); what
// it took out is removed, a directory renamed away to the lock's name with ".refused"
// added. Windows: a directory is renamed away to that name, and a lock file not this user's
// own is replaced by a new one renamed over it. kHeldElsewhere therefore means a process of
// this same user holds it.
class ExclusiveLock;
// What ExclusiveLock::Acquire returns while another process holds the lock: EWOULDBLOCK
// (flock's answer) on POSIX, ERROR_SHARING_VIOLATION on Windows.
extern const int kHeldElsewhere;
class ExclusiveLock {
public:
    ExclusiveLock() = default;
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

    // Takes the lock without waiting: 0 once it is held, kHeldElsewhere, or the system's
    // code of what kept it from being taken (EBUSY / ERROR_BUSY when the name kept changing
    // under it, round after round).
    [[nodiscard]] Status Acquire(const fs::path& lockFile);

private:
    SystemFile lockFile_;
};

// What stands at a name, as QueryFile sees it.
enum class FileType { kNone, kRegular, kDirectory, kSymlink, kOther };
struct FileStatus {
    FileType type = FileType::kNone;
    std::uint64_t size = 0;  // of a regular file
    // Of a regular file: its owner may run it (POSIX S_IXUSR). Always false on Windows,
    // which has no such bit.
    bool executable = false;
};

// Whether QueryFile looks at a link at the name itself or at what it leads to.
enum class Links { kFollowed, kNotFollowed };

// Which file stands at a name, and whether it can only be this process's user's own
// writing. The updater acts on a file it reads back, or a file it recorded, only when it is
// the very file it made and nobody else could have written it.
struct FileIdentity {
    // The device and inode number on POSIX; the volume serial number and the file index
    // (GetFileInformationByHandle) on Windows.
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    // A regular file (no link, directory or device) owned by the user this process runs as,
    // that nobody else may write. POSIX: st_uid is the effective uid and no group or other
    // write bit is set. Windows: the owner is the process's user (or its default owner,
    // the Administrators group for an elevated process, or SYSTEM), and no allowing entry of
    // the file's DACL grants a right to change the file (write, append, delete, write the
    // DACL or the owner, or the generic rights that hold them) to anyone else; a file with
    // no DACL counts as everyone's.
    bool own = false;
};

inline bool SameFile(const FileIdentity& first, const FileIdentity& second) {
    return first.volume == second.volume && first.file == second.file;
}

// What IdentifyFile and ReadOwnFile return when nothing stands at the name: ENOENT on
// POSIX, ERROR_FILE_NOT_FOUND on Windows.
extern const int kNothingThere;

// Sees the bytes of a file as Copy reads them back, and judges them. The verdict is the
// check's, and so its caller's: Copy reports only what the system did.
class ContentCheck {
public:
    virtual ~ContentCheck() = default;
    virtual void Add(const char* data, std::size_t size) = 0;
    // Called once, after the last Add, when every byte was read back.
    virtual bool Passed() = 0;
};

// How GiveMode sets the execute bits of a file.
enum class ExecuteBits { kAsModel, kSet, kCleared };

// What a failed download can say beyond its system code, for a person reading why: the
// answer a server refused with, or the reason the engine gave for refusing the server's
// certificate. Only what the engine knew is filled in.
struct DownloadFailure {
    int httpStatus = 0;  // the final answer's status when it was refused; 0 when none came
    std::string url;     // the URL that answered so, after any redirects
    // The TLS certificate was not trusted, or not for the server's name, or out of date.
    bool certificate = false;
    // The engine's own words for that: libcurl's error text on Linux, WinINet's error in
    // words on Windows.
    std::string reason;

    bool said() const { return httpStatus != 0 || certificate; }
};

// One download of a batch (DownloadAll).
struct DownloadRequest {
    std::size_t id = 0;          // the caller's own number for it
    std::string url;             // absolute, ASCII, already percent-encoded
    fs::path target;             // created or truncated
    std::uint64_t maxBytes = 0;  // more than this many body bytes fail the download at once
    // The whole transfer, redirects included, fails once it has run this long, however
    // steadily it arrives.
    std::chrono::milliseconds wallTime = kNoWallTimeBound;
    // A file holding the first bytes of the resource, left by an earlier transfer that was
    // cut; empty for none. The target begins as a copy of them (opened as InputFile opens a
    // file; at most `maxBytes`; none when it cannot be opened) and the transfer asks only
    // for the rest, as a resumed one does (Download). Nothing checks them against the
    // rest: the caller's digest of the whole file does. The file itself is left as it is.
    fs::path prefix;
    // Judges the download once the whole resource is in the target, as Copy's check judges
    // a copy: the target is read back whole, from its first byte (a prefix and a body that
    // started again included), through the handle that wrote it, and fed to the check; a
    // target that does not pass is removed, and the download finishes with 0 all the same:
    // no call failed, and the check holds the verdict for its caller.
    // On Windows a target that passes is handed to the threads that flush Copy's copies,
    // so that MakeDurable waits for its flush as for theirs. The platform calls the check
    // from the thread that runs the transfer; the caller gives each request its own.
    // Null: the target is left as it arrived, unjudged.
    ContentCheck* check = nullptr;
    // Set by the platform in the request it hands to Finished: the download failed at its
    // target (it could not be made, written, read back or closed), so that its result is
    // the disk's error, not the network's.
    bool targetFailed = false;
};

// The caller's side of a batch: hands out requests and takes their outcomes. The platform
// never calls it from two threads at once, and never from within one of its own calls.
class DownloadQueue {
public:
    virtual ~DownloadQueue() = default;
    // Fills in the next request; false when there are no more. Once it has returned false
    // it is not asked again in the same batch.
    virtual bool Next(DownloadRequest& request) = 0;
    // The outcome of a request that Next handed out: 0 when the whole resource is in its
    // target. Called once per request, in the order the transfers end.
    virtual void Finished(const DownloadRequest& request, Status result) = 0;
    // Called just before Finished for a request that failed with more to say than its
    // code (DownloadFailure); most callers need only the code.
    virtual void Explained(const DownloadRequest& request, const DownloadFailure& failure) {
        static_cast<void>(request);
        static_cast<void>(failure);
    }
    // True once the caller wants nothing more of the batch (one transfer failed for good,
    // and the others cannot help): no request is asked for any more, and the transfers
    // still running are ended soon after, each finished with ECANCELED on POSIX and
    // ERROR_CANCELLED on Windows. Asked after each Finished.
    virtual bool Abandoned() { return false; }
};

// The operations that change the system (named so that no Windows macro such as CopyFile
// or DeleteFile can rewrite them) or reach outside the process. Each is called
// through the table returned by Calls(), so that a test can wrap any of them to fail or
// to stop the process at the N-th call. NativeCalls() holds this platform's own
// implementations, for such a wrapper to forward to.
struct SystemCalls {
    // Fetches an absolute URL (ASCII, already percent-encoded) into `target`, creating or
    // truncating it. Succeeds only when the whole resource arrived. One policy
    // (transfer_policy.hpp) judges every transfer on both platforms, and each of its
    // refusals comes back as one system code (POSIX / Windows):
    // - an answer outside 2xx: 404 and 410 ENOENT / ERROR_FILE_NOT_FOUND, any other
    //   EPROTO / ERROR_HTTP_INVALID_SERVER_RESPONSE; 301, 302, 303, 307 and 308 are
    //   followed, only to http or https (else EPROTONOSUPPORT /
    //   ERROR_INTERNET_UNRECOGNIZED_SCHEME) and at most kMaxRedirects times in a row (one
    //   more is ELOOP / ERROR_HTTP_REDIRECT_FAILED);
    // - a body announced longer than `maxBytes` fails before any of it is read, and one
    //   that arrives longer fails as soon as the excess arrives, with `target` holding
    //   exactly `maxBytes` bytes: EFBIG / ERROR_FILE_TOO_LARGE;
    // - a body cut short of its announced length: ECONNRESET /
    //   ERROR_INTERNET_CONNECTION_ABORTED, once it has been asked again in vain (below);
    // - a transfer that stalls, falls below the rate floor (transfer_limits.hpp) or runs
    //   longer than `wallTime`: ETIMEDOUT / ERROR_INTERNET_TIMEOUT.
    // A connection that cannot be made within kConnectTimeoutSeconds fails with the
    // system's own code for it. A `file:` URL names a local file, opened only when it is a
    // regular file (not a link to one, never a FIFO or device, which fail without waiting:
    // ELOOP or EINVAL / ERROR_INVALID_FUNCTION), and bounded by `maxBytes` as a body is:
    // one larger than that is refused before it is read. A failed download may leave a
    // partial `target` behind.
    // A transfer that the network cuts is resumed by the engine itself, so that the caller
    // sees one outcome per request: when the connection is reset or closed before the body
    // ends, or brings nothing for kQuietSeconds, the same URL (its redirects followed
    // again) is asked for the bytes the target lacks ("Range: bytes=N-"), up to
    // kMaxResumes times, after a wait of kResumeBackoff that doubles each time. Only a 206
    // whose Content-Range starts at byte N is appended; a 200 is the whole resource again
    // and the target is emptied for it; a 206 that starts elsewhere, or a 416, empties the
    // target and asks for the whole resource without a range. A status outside 2xx, a byte
    // bound refused, and a connection that cannot be made are never asked again. Every
    // bound holds over the whole transfer, across its attempts and the waits between
    // them: `target` never holds more than `maxBytes`, `wallTime` runs from the first
    // start, and only bytes beyond the furthest the target held feed the stall and rate
    // bounds. Nothing checks the bytes of a part against those before it: the caller's
    // digest of the whole file does. With `failure`, a failed download also says what
    // DownloadFailure holds of it.
    Status (*Download)(const std::string& url, const fs::path& target, std::uint64_t maxBytes,
                       std::chrono::milliseconds wallTime, DownloadFailure* failure);

    // Creates `file` new and writes `content` to it, without flushing it. Whatever stands
    // at the name, a symbolic or a hard link included, is removed first and the file is
    // created by the same call (O_CREAT | O_EXCL | O_NOFOLLOW on POSIX, CREATE_NEW on
    // Windows), so nothing is ever written through a name the call did not make. A
    // directory at the name is not removed: the call fails (EISDIR, ERROR_ACCESS_DENIED).
    Status (*WriteNewFile)(const fs::path& file, const std::string& content);

    // Maps `file` whole for reading. It is opened as InputFile opens a file (a regular file
    // only, never through a link at its name); one longer than `maxBytes` is not mapped
    // (kTooLargeToMap), so that a large file takes no address space. POSIX: mmap(2) of a
    // private read-only view; Windows: CreateFileMappingW and MapViewOfFile, the file
    // shared with others for reading only while it is mapped, so that nobody can change
    // or cut it under the view. On POSIX, where nothing keeps another process from cutting
    // a mapped file short (the lost pages would end this process with SIGBUS), only a file
    // that is this user's own (FileIdentity::own) is mapped; any other fails with
    // kNotOwnFile.
    Status (*MapForReading)(const fs::path& file, std::uint64_t maxBytes, MappedFile& mapping);

    // Creates `file` new as WriteNewFile does, `size` bytes long with its space reserved
    // on the disk, and maps it whole for reading and writing: what is written to the view
    // is the file's content. The space is taken first (posix_fallocate on POSIX, the end
    // of the file set on Windows), so that a full disk fails here rather than at a write
    // to the view. A file that cannot be mapped is removed again.
    Status (*MapNewFile)(const fs::path& file, std::uint64_t size, MappedFile& mapping);

    // Downloads every request of `queue`, many side by side (transfer_limits.hpp): at most
    // kMaxTransfersInFlight at once, at most kMaxConnectionsPerServer connections to one
    // server, HTTP/2 streams over one connection where the server offers it over TLS
    // (Linux), and connections kept from one request and one batch to the next. A request
    // is taken from the queue only when there is room for it, so no more than
    // kMaxTransfersInFlight targets are open at once. Each transfer keeps every promise of
    // Download, with its request's `maxBytes` and `wallTime`, on its own: its connect,
    // stall, rate and wall-time bounds run from its own start, however long it waited for
    // a connection and whatever the others do. A failed write reports the disk's error
    // code. Download itself is a batch of one. Returns 0 once every request taken has been
    // finished and the queue has no more; otherwise the error code of what kept the engine
    // itself from running, and then the requests not yet taken stay in the queue (every
    // request taken is still finished). Not reentrant.
    Status (*DownloadAll)(DownloadQueue& queue);

    // Copies `from` to `to`, which is created new as WriteNewFile creates its file: what
    // stood at `to`, a link, a FIFO or a device included, is removed first and never
    // written. Streams through a fixed buffer. A copy that fails once it has begun writing
    // `to` removes it, so that no partial copy is left under that name. `from` is opened
    // as InputFile opens a file, except that a link at its name is followed (an installed
    // file may be one).
    // With a `check`, the copy is read back whole, once written, through the handle that
    // wrote it (on Windows one that lets nobody else write the file meanwhile) and fed to
    // the check; a copy that does not pass is removed, and the result is 0 all the same:
    // no system call failed, and the check holds the verdict for its caller.
    Status (*Copy)(const fs::path& from, const fs::path& to, ContentCheck* check);

    // Flushes `replacement` to disk, then puts it at the name `target` in one step, so
    // that `target` always names either its old or its new content: rename(2) on POSIX;
    // MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows. The
    // replacement keeps its own permission bits: what it replaces may be a record someone
    // else made writable, and taking those bits over would leave the new record one the
    // updater cannot count as its own. On POSIX the rename is on disk only once
    // FlushDirectory has flushed the directory.
    Status (*Replace)(const fs::path& replacement, const fs::path& target);

    // Makes every file written so far on the file systems that hold `directories` durable,
    // in one step: syncfs(2) of each distinct file system on POSIX, so that many new files
    // cost one journal commit instead of one flush each; an error that any earlier write
    // there met comes back here. On Windows it waits for the flushes of the copies Copy
    // has written (each handed to a few threads of their own as soon as it is written, so
    // they run while the transfers do) and returns the first error one of them met.
    Status (*MakeDurable)(const std::vector<fs::path>& directories);

    // Gives `file` the permission bits of `model`, the installed file it is to replace (a
    // link at that name followed), or leaves its own when no regular file stands there;
    // then its execute bits as `bits` says: as they came (kAsModel), set wherever a read
    // bit is (kSet), or none (kCleared). Set-id and sticky bits are never given. POSIX:
    // fchmod(2) of `file`, opened without following a link at its name, only when its
    // bits change; nothing on Windows, which has no such bits.
    Status (*GiveMode)(const fs::path& file, const fs::path& model, ExecuteBits bits);

    // The bytes that this process may still write to the file system holding `directory`:
    // statvfs(3)'s f_bavail blocks of f_frsize bytes on POSIX, GetDiskFreeSpaceExW's bytes
    // available to the caller on Windows.
    Status (*FreeSpace)(const fs::path& directory, std::uint64_t& bytes);

    // Puts `replacement` at the name `target` in one step, as Replace does but leaving its
    // permission bits as they are (GiveMode has given them), for a file
    // that MakeDurable has already made durable: no flush of its own on POSIX; on Windows
    // MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, after a
    // FlushFileBuffers of its own for a file that MakeDurable did not flush.
    Status (*Rename)(const fs::path& replacement, const fs::path& target);

    // Keeps the file at `target` also under `aside`, a free name in the same directory, so
    // that Rename can then give `target` new content while the old content stays at
    // `aside`. On POSIX a hard link, so that `target` keeps naming the file (a rename
    // where the file system has no hard links); the old content costs no copy. On
    // Windows the file is moved to `aside` with MOVEFILE_WRITE_THROUGH, and `target` is
    // then free: a file another process holds open, or a running program, can be moved
    // within its volume where it cannot be replaced.
    Status (*KeepAside)(const fs::path& target, const fs::path& aside);

    // Renames `from` to `to`, replacing `to`, for content that is already on disk (a file
    // kept aside, a journal): nothing is opened or flushed, so a running program's file
    // moves too. rename(2) on POSIX, where it does nothing when both names are one file;
    // MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows.
    Status (*Move)(const fs::path& from, const fs::path& to);

    // Makes the renames done in `directory` so far reach the disk: fsync(2) of the
    // directory on POSIX. Nothing on Windows, where MOVEFILE_WRITE_THROUGH has already
    // waited for them.
    Status (*FlushDirectory)(const fs::path& directory);

    // Deletes one file.
    Status (*Remove)(const fs::path& file);

    // Which file stands at `file` itself, a link at the name never followed (a link is
    // never `own`). kNothingThere when nothing does. POSIX: lstat(2); Windows: the name
    // opened with FILE_FLAG_OPEN_REPARSE_POINT for its attributes and security alone.
    Status (*IdentifyFile)(const fs::path& file, FileIdentity& identity);

    // Reads the whole of `file`, at most `maxBytes` (EFBIG / ERROR_FILE_TOO_LARGE beyond),
    // through the one handle whose owner and rights are judged, so that what is judged is
    // what is read, never through a link at the name. `content` is read only when the file
    // is `own`; for anything else that stands there (another user's file, a link, a
    // directory, a device) it stays empty and the call succeeds with its identity.
    // kNothingThere when nothing stands there.
    Status (*ReadOwnFile)(const fs::path& file, std::size_t maxBytes, std::string& content,
                          FileIdentity& identity);

    // What stands at `file`: kNone when nothing does (also when a directory on its way is
    // missing or no directory), otherwise its type and, for a regular file, its size.
    // With Links::kNotFollowed a link at the name is reported as kSymlink; with kFollowed,
    // as what it leads to (kNone when that is missing). Fails with the system's code only
    // when the name cannot be examined (an access error, say).
    Status (*QueryFile)(const fs::path& file, Links links, FileStatus& status);

    // Creates `directory` and every missing directory on its way (on POSIX mode 0777 less
    // the umask, as mkdir -p makes them).
    // Anything already standing at the last name, a file included, counts as done: a
    // write into it then fails on its own. A file on the way fails (ENOTDIR,
    // ERROR_PATH_NOT_FOUND).
    Status (*MakeDirectories)(const fs::path& directory);

    // Whether `directory`, with every link on its way resolved, lies within `root`; the
    // part of it that does not exist yet is judged by the part that does. A file on the
    // way counts as inside: nothing can be written through it. Fails only when `root`
    // cannot be opened. It judges the moment of the call; ConfineWritesTo holds each write
    // to the same rule at the moment of the write.
    Status (*StaysInside)(const fs::path& root, const fs::path& directory, bool& inside);

    // The names in `directory`, without "." and "..", in the order the system gives them.
    Status (*ListDirectory)(const fs::path& directory, std::vector<NativeString>& names);

    // The name the system keeps for what stands at `file`, whose last element may be
    // another name of it: on Windows the long name that a short (8.3) name resolves to,
    // as FindFirstFileW gives it; on POSIX, where a file has no other name, the last
    // element itself, without a call. The last element itself when nothing stands there.
    Status (*LongName)(const fs::path& file, NativeString& name);

    // Removes `directory` and everything in it, without following any link: each
    // subdirectory is opened from the one that holds it (openat with O_NOFOLLOW on POSIX;
    // on Windows a reparse point is removed as a name and never entered), so a
    // subdirectory swapped for a link while the walk runs loses only the link. A link or
    // a file at `directory` itself is left alone, and so is a missing one (0). What
    // cannot be removed stays; the first such failure is the result.
    Status (*RemoveTree)(const fs::path& directory);

    // Starts the program at `program` with `arguments`, the text a Windows program finds
    // after its own name on its command line, and returns at once. No shell is involved.
    // On Windows the command line is the program path in double quotes, then, when
    // `arguments` is not empty, one space and `arguments` as they are; CreateProcessW
    // gets it unchanged and the program is shown normally (SW_SHOWNORMAL). On POSIX the
    // program path is used as it is, whatever characters it holds, and only `arguments`
    // is split, by the rules of CommandLineToArgvW. A program path without a directory
    // is looked up in the running program's directory, then the current directory, then
    // PATH, as WinExec does. A program path that names a symbolic link (or a reparse
    // point) whose target lies outside the program's own directory is not started
    // (kLeadsOut).
    Status (*StartProgram)(const fs::path& program, const NativeString& arguments);

    // Runs `program` with `arguments`, each one argument of its own, and waits for it to
    // end; `exitCode` is what it exited with (128 + the signal's number when a signal
    // ended it on POSIX). No shell is involved. A program named without a directory is
    // looked up along PATH (on Windows as CreateProcessW looks it up, `.exe` added). It
    // shares this program's standard streams and console, so a program that asks its user
    // something (a password) asks on the same terminal.
    Status (*RunProgram)(const NativeString& program, const std::vector<NativeString>& arguments,
                         int& exitCode);

    // Kills the running update interface, if there is one, without waiting for it to end.
    // Only a process started from the file at the name `program` itself is ever acted on:
    // a link at that name is never followed, so when one stands there nothing is killed.
    // On Windows every top-level window titled exactly `windowTitle` is looked at, in
    // z-order, and the owner of the first one whose process image is `program` (the name
    // compared, case aside, after the system's own normalisation of both) is terminated
    // with exit code 0; windows of other programs with that title, and windows whose owner
    // cannot be examined, are passed over. On POSIX, where there is no such window, it is
    // the first process found whose executable is the file at `program`, sent SIGKILL.
    // Returns 0 when nothing had to be killed.
    Status (*TerminateUpdateInterface)(const fs::path& program, const wchar_t* windowTitle);

    // The system's clock: seconds since 1970-01-01 00:00:00 UTC. clock_gettime(2) of
    // CLOCK_REALTIME on POSIX, GetSystemTimeAsFileTime on Windows.
    Status (*ReadClock)(std::int64_t& unixSeconds);

    // Fills `size` bytes at `bytes` from the system's random source, fit for an id that
    // nobody may guess or steer: getrandom(2) on POSIX, which waits only until the kernel's
    // pool is ready after boot; RtlGenRandom on Windows.
    Status (*ReadRandom)(std::uint8_t* bytes, std::size_t size);

    // Sends one trace line to the debugger output: OutputDebugStringA on Windows, syslog
    // at debug priority on POSIX. Never writes to stdout or stderr.
    void (*Trace)(const char* line);

    // The time bounds every download keeps (transfer_limits.hpp): kStandardTransferTimes,
    // read by the engines for each transfer and by the core for the index's wall time.
    TransferTimes (*TransferBounds)();

    // A clock that only goes forward, by which the engines judge their transfers' bounds:
    // std::chrono::steady_clock on every platform.
    std::chrono::steady_clock::time_point (*ReadSteadyClock)();

    // Waits `duration` on the calling thread: nanosleep(2) on POSIX, Sleep on Windows.
    void (*SleepFor)(std::chrono::milliseconds duration);

    // The operations behind InputFile, whose promises they keep: OpenInput opens `file`
    // into `opened`, ReadInput and InputSize work on a file it opened.
    Status (*OpenInput)(const fs::path& file, SystemFile& opened);
    Status (*ReadInput)(const SystemFile& file, char* buffer, std::size_t size,
                        std::size_t& received);
    Status (*InputSize)(const SystemFile& file, std::uint64_t& size);

    // The operation behind ExclusiveLock::Acquire, whose promises it keeps: the lock file,
    // once locked, is left in `held`.
    Status (*AcquireLock)(const fs::path& lockFile, SystemFile& held);

    // The operation behind MappedFile::Release, whose promise it keeps.
    Status (*ReleaseMapping)(const MappedFile& mapping, std::size_t bytes);
};

SystemCalls& Calls();

// The system's own text for one of its error codes (strerror on POSIX, FormatMessageW on
// Windows), in UTF-8 on one line.
std::string SystemMessage(Status status);
const SystemCalls& NativeCalls();

[[nodiscard]] inline Status Download(const std::string& url, const fs::path& target,
                       std::uint64_t maxBytes = kUnboundedDownload,
                       std::chrono::milliseconds wallTime = kNoWallTimeBound,
                       DownloadFailure* failure = nullptr) {
    return Calls().Download(url, target, maxBytes, wallTime, failure);
}
[[nodiscard]] inline Status WriteNewFile(const fs::path& file, const std::string& content) {
    return Calls().WriteNewFile(file, content);
}
[[nodiscard]] inline Status MapForReading(const fs::path& file, std::uint64_t maxBytes, MappedFile& mapping) {
    return Calls().MapForReading(file, maxBytes, mapping);
}
[[nodiscard]] inline Status MapNewFile(const fs::path& file, std::uint64_t size, MappedFile& mapping) {
    return Calls().MapNewFile(file, size, mapping);
}
[[nodiscard]] inline Status DownloadAll(DownloadQueue& queue) {
    return Calls().DownloadAll(queue);
}
[[nodiscard]] inline Status Copy(const fs::path& from, const fs::path& to, ContentCheck* check = nullptr) {
    return Calls().Copy(from, to, check);
}
[[nodiscard]] inline Status Replace(const fs::path& replacement, const fs::path& target) {
    return Calls().Replace(replacement, target);
}
[[nodiscard]] inline Status MakeDurable(const std::vector<fs::path>& directories) {
    return Calls().MakeDurable(directories);
}
[[nodiscard]] inline Status GiveMode(const fs::path& file, const fs::path& model, ExecuteBits bits) {
    return Calls().GiveMode(file, model, bits);
}
[[nodiscard]] inline Status FreeSpace(const fs::path& directory, std::uint64_t& bytes) {
    return Calls().FreeSpace(directory, bytes);
}
[[nodiscard]] inline Status Rename(const fs::path& replacement, const fs::path& target) {
    return Calls().Rename(replacement, target);
}
[[nodiscard]] inline Status KeepAside(const fs::path& target, const fs::path& aside) {
    return Calls().KeepAside(target, aside);
}
[[nodiscard]] inline Status Move(const fs::path& from, const fs::path& to) {
    return Calls().Move(from, to);
}
[[nodiscard]] inline Status FlushDirectory(const fs::path& directory) {
    return Calls().FlushDirectory(directory);
}
[[nodiscard]] inline Status Remove(const fs::path& file) {
    return Calls().Remove(file);
}
[[nodiscard]] inline Status IdentifyFile(const fs::path& file, FileIdentity& identity) {
    return Calls().IdentifyFile(file, identity);
}
[[nodiscard]] inline Status ReadOwnFile(const fs::path& file, std::size_t maxBytes, std::string& content,
                          FileIdentity& identity) {
    return Calls().ReadOwnFile(file, maxBytes, content, identity);
}
[[nodiscard]] inline Status QueryFile(const fs::path& file, Links links, FileStatus& status) {
    return Calls().QueryFile(file, links, status);
}
[[nodiscard]] inline Status MakeDirectories(const fs::path& directory) {
    return Calls().MakeDirectories(directory);
}
[[nodiscard]] inline Status StaysInside(const fs::path& root, const fs::path& directory, bool& inside) {
    return Calls().StaysInside(root, directory, inside);
}
[[nodiscard]] inline Status ListDirectory(const fs::path& directory, std::vector<NativeString>& names) {
    return Calls().ListDirectory(directory, names);
}
[[nodiscard]] inline Status LongName(const fs::path& file, NativeString& name) {
    return Calls().LongName(file, name);
}
[[nodiscard]] inline Status RemoveTree(const fs::path& directory) {
    return Calls().RemoveTree(directory);
}
[[nodiscard]] inline Status StartProgram(const fs::path& program, const NativeString& arguments) {
    return Calls().StartProgram(program, arguments);
}
[[nodiscard]] inline Status RunProgram(const NativeString& program, const std::vector<NativeString>& arguments,
                         int& exitCode) {
    return Calls().RunProgram(program, arguments, exitCode);
}
[[nodiscard]] inline Status TerminateUpdateInterface(const fs::path& program, const wchar_t* windowTitle) {
    return Calls().TerminateUpdateInterface(program, windowTitle);
}
[[nodiscard]] inline Status ReadClock(std::int64_t& unixSeconds) {
    return Calls().ReadClock(unixSeconds);
}
inline Status ReadRandom(std::uint8_t* bytes, std::size_t size) {
    return Calls().ReadRandom(bytes, size);
}
inline void Trace(const char* line) {
    Calls().Trace(line);
}
inline TransferTimes TransferBounds() {
    return Calls().TransferBounds();
}
inline std::chrono::steady_clock::time_point ReadSteadyClock() {
    return Calls().ReadSteadyClock();
}
inline void SleepFor(std::chrono::milliseconds duration) {
    Calls().SleepFor(duration);
}

}  // namespace vlto::platform
