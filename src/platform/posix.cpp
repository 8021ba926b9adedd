// The platform layer on Linux and other POSIX systems.
#include "platform/platform.hpp"
#include "platform/transfer_limits.hpp"
#include "platform/windows_command_line.hpp"

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <cstdlib>
#include <locale>
#include <memory>

extern char** environ;

namespace vlto::platform {
namespace {

// A file descriptor, closed when the object goes. Close() is for the descriptors whose
// closing can report a late write error, which the caller must not lose.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Takes ownership of `fd`, closing the descriptor held before.
    void Reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

    // Hands the descriptor to an owner of another kind.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Linux releases the descriptor even when close fails, so it is never retried.
    Status Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Writes all of `size` bytes, going on after short writes and interrupted calls.
Status WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

ssize_t ReadSome(int fd, char* buffer, std::size_t size) {
    ssize_t received;
    do {
        received = ::read(fd, buffer, size);
    } while (received < 0 && errno == EINTR);
    return received;
}

// ---------------------------------------------------------------------------------------
// Download

// The one libcurl handle of the process. Reusing it across the entries of a pass keeps
// the connection to the download server open between them.
class CurlSession {
public:
    CurlSession() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
        initialised_ = true;
        handle_ = curl_easy_init();
    }
    ~CurlSession() {
        if (handle_ != nullptr) curl_easy_cleanup(handle_);
        if (initialised_) curl_global_cleanup();
    }
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    CURL* handle() const { return handle_; }

private:
    bool initialised_ = false;
    CURL* handle_ = nullptr;
};

CurlSession& Session() {
    static CurlSession session;
    return session;
}

// Where one transfer's body goes, and what it has seen so far.
struct DownloadSink {
    int fd;
    std::uint64_t maxBytes;
    std::uint64_t received = 0;
    Status writeError = 0;
    bool tooLong = false;
    // The slow-retrieval bound: the bytes counted since the current window began.
    std::chrono::steady_clock::time_point windowStart = std::chrono::steady_clock::now();
    std::uint64_t windowBytes = 0;
    bool tooSlow = false;
};

// Returning fewer bytes than offered makes libcurl abort the transfer; the errno of the
// failed write is kept so that the caller reports the disk's error, not libcurl's. A body
// longer than the bound is cut before its first excess byte reaches the file.
size_t WriteToSink(char* data, size_t size, size_t count, void* context) {
    auto* sink = static_cast<DownloadSink*>(context);
    const size_t total = size * count;
    if (total > sink->maxBytes - sink->received) {
        sink->tooLong = true;
        return 0;
    }
    sink->writeError = WriteAll(sink->fd, data, total);
    if (sink->writeError != 0) return 0;
    sink->received += total;
    sink->windowBytes += total;
    return total;
}

// Called by libcurl at least once a second during a transfer; a non-zero return aborts it.
int CheckRate(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* sink = static_cast<DownloadSink*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (now - sink->windowStart < std::chrono::seconds(kRateWindowSeconds)) return 0;
    if (sink->windowBytes < kRateFloorBytesPerSecond * kRateWindowSeconds) {
        sink->tooSlow = true;
        return 1;
    }
    sink->windowStart = now;
    sink->windowBytes = 0;
    return 0;
}

Status NativeDownload(const std::string& url, const fs::path& target, std::uint64_t maxBytes) {
    CURL* curl = Session().handle();
    if (curl == nullptr) return CURLE_FAILED_INIT;

    // Without blocking, so that a FIFO at the name fails here instead of waiting for a
    // reader; and only into a regular file.
    const int opened =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (opened < 0) return errno;
    FileDescriptor file(opened);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return EINVAL;
    DownloadSink sink{file.get(), maxBytes};

    // Resetting drops the previous entry's options but keeps its open connections.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckRate);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
    // A server may send the client elsewhere, but never to a local file or another scheme.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Timeouts must not arrive as SIGALRM in a process that installs no handler for it.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Nothing at all for kStallSeconds: the server has stopped sending.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // A body announced longer than the bound is refused before any of it is read.
    if (maxBytes <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));

    const CURLcode result = curl_easy_perform(curl);
    // The handle must not keep pointers to this call's sink once it returns.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);

    const Status closed = file.Close();
    if (sink.writeError != 0) return sink.writeError;
    if (sink.tooLong) return EFBIG;
    if (sink.tooSlow) return ETIMEDOUT;
    if (result != CURLE_OK) return static_cast<Status>(result);
    return closed;
}

// ---------------------------------------------------------------------------------------
// Opening files to read

// What a file that is not a regular one reads as: a FIFO could block its reader until some
// other process writes to it, and a device may never end.
constexpr Status kNotARegularFile = EINVAL;

// Opens `file` for reading without ever blocking, and only when it is a regular file: a
// directory fails with EISDIR, anything else that is no regular file (a FIFO, a device, a
// socket) with kNotARegularFile. O_NONBLOCK is what makes opening a FIFO return at once;
// on a regular file it changes nothing, so it is left set.
Status OpenRegularFileToRead(const fs::path& file, FileDescriptor& opened, struct stat& status) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return errno;
    if (::fstat(fd.get(), &status) != 0) return errno;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    if (!S_ISREG(status.st_mode)) return kNotARegularFile;
    opened.Reset(fd.Release());
    return 0;
}

// ---------------------------------------------------------------------------------------
// Copy

constexpr std::size_t kCopyBufferSize = 64 * 1024;
constexpr std::size_t kCopyChunkSize = 1024 * 1024;

// Errors of copy_file_range that only say the kernel cannot copy between these two
// files; the byte loop can.
bool KernelCopyUnsupported(int error) {
    return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP ||
           error == ENOTSUP;
}

Status CopyBytes(int from, int to) {
    for (;;) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunkSize, 0);
        if (copied == 0) return 0;
        if (copied > 0) continue;
        if (errno == EINTR) continue;
        if (!KernelCopyUnsupported(errno)) return errno;
        break;
    }
    // Both offsets have moved past whatever the kernel copied, so the loop goes on
    // from there.
    std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    for (;;) {
        const ssize_t received = ReadSome(from, buffer.get(), kCopyBufferSize);
        if (received < 0) return errno;
        if (received == 0) return 0;
        const Status written = WriteAll(to, buffer.get(), static_cast<std::size_t>(received));
        if (written != 0) return written;
    }
}

// Feeds the whole of `fd`, from its start, to `check`.
Status ReadBackInto(int fd, ContentCheck& check) {
    std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    off_t offset = 0;
    for (;;) {
        ssize_t received;
        do {
            received = ::pread(fd, buffer.get(), kCopyBufferSize, offset);
        } while (received < 0 && errno == EINTR);
        if (received < 0) return errno;
        if (received == 0) return 0;
        check.Add(buffer.get(), static_cast<std::size_t>(received));
        offset += received;
    }
}

Status NativeCopy(const fs::path& from, const fs::path& to, ContentCheck* check) {
    FileDescriptor source;
    struct stat status {};
    if (const Status opened = OpenRegularFileToRead(from, source, status)) return opened;

    // A new copy of an executable stays executable, as cp makes it. O_NONBLOCK keeps a
    // FIFO at the target's name from holding the copy until some process reads it: with
    // no reader the open fails with ENXIO, and with one the FIFO is refused below. The
    // target is open for reading too, so that a check reads back what this descriptor
    // wrote.
    FileDescriptor target(::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC,
                                 status.st_mode & 0777));
    if (!target.valid()) return errno;
    struct stat written {};
    if (::fstat(target.get(), &written) != 0) return errno;
    if (S_ISFIFO(written.st_mode) || S_ISSOCK(written.st_mode)) return kNotARegularFile;
    const bool regular = S_ISREG(written.st_mode);
    Status copied = CopyBytes(source.get(), target.get());
    if (copied == 0 && check != nullptr) {
        copied = ReadBackInto(target.get(), *check);
        if (copied == 0 && !check->Passed()) copied = kContentRefused;
    }
    const Status closed = target.Close();
    const Status result = copied != 0 ? copied : closed;
    // A copy cut short (a full disk, say) is no copy: left under the target's name it
    // would pass for a whole backup, and it would keep the space the next step needs.
    // Only a regular file goes; a device such as /dev/full stays where it is.
    if (result != 0 && regular) ::unlink(to.c_str());
    return result;
}

// ---------------------------------------------------------------------------------------
// Replace and Remove

Status NativeFlushDirectory(const fs::path& directory) {
    const fs::path name = directory.empty() ? fs::path(".") : directory;
    FileDescriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    // Some file systems cannot flush a directory and say so with EINVAL; the rename has
    // happened by then, and there is nothing better to do on them.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
    return 0;
}

Status NativeReplace(const fs::path& replacement, const fs::path& target) {
    FileDescriptor file(::open(replacement.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return errno;
    struct stat own {};
    if (::fstat(file.get(), &own) != 0) return errno;
    if (!S_ISREG(own.st_mode)) return EINVAL;

    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) {
        // Set-id bits are left behind: the new file belongs to whoever runs the update.
        if (S_ISREG(old.st_mode) && ::fchmod(file.get(), old.st_mode & 0777) != 0) return errno;
    } else if (errno != ENOENT) {
        return errno;
    }
    // The content must be on disk before the name points at it, or a crash could leave
    // the installed name on an empty file.
    if (::fsync(file.get()) != 0) return errno;

    // The rename itself lives in the directory, which FlushDirectory flushes: once per
    // directory at the end of a pass rather than once per file.
    if (::rename(replacement.c_str(), target.c_str()) != 0) return errno;
    return file.Close();
}

Status NativeWriteNewFile(const fs::path& file, const std::string& content) {
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return errno;
    if (const Status written = WriteAll(fd.get(), content.data(), content.size())) return written;
    return fd.Close();
}

Status NativeRemove(const fs::path& file) {
    return ::unlink(file.c_str()) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------------------------------
// StartProgram

bool IsExecutableFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string RunningProgramDirectory() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    const std::string self(buffer, static_cast<std::size_t>(length));
    return self.substr(0, self.rfind('/'));
}

// Finds a program named without a directory where WinExec would look for it: beside
// the running program, in the current directory, then along PATH.
Status ResolveProgram(const std::string& name, std::string& resolved) {
    if (name.find('/') != std::string::npos) {
        resolved = name;
        return 0;
    }
    std::vector<std::string> directories;
    const std::string own = RunningProgramDirectory();
    if (!own.empty()) directories.push_back(own);
    directories.push_back(".");
    if (const char* path = std::getenv("PATH")) {
        const std::string list(path);
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = list.find(':', start);
            const std::string directory = list.substr(start, end - start);
            directories.push_back(directory.empty() ? "." : directory);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    for (const std::string& directory : directories) {
        const std::string candidate = directory + "/" + name;
        if (IsExecutableFile(candidate)) {
            resolved = candidate;
            return 0;
        }
    }
    return ENOENT;
}

class SpawnFileActions {
public:
    SpawnFileActions() { status_ = posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() {
        if (status_ == 0) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    Status status() const { return status_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    Status status_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { status_ = posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() {
        if (status_ == 0) posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    Status status() const { return status_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    Status status_;
};

Status NativeStartProgram(const fs::path& program, const NativeString& argumentText) {
    if (program.empty()) return ENOENT;
    std::string resolved;
    if (const Status found = ResolveProgram(program.native(), resolved); found != 0) return found;

    // The program keeps the name it was given as its own argv[0], as a Windows program
    // finds the name its command line was given.
    std::string name = program.native();
    std::vector<std::string> arguments = SplitWindowsArguments(argumentText);
    std::vector<char*> argv{name.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Only the standard streams go to the child: a download connection or a file the
    // updater still holds must not live on in the program it hands over to.
    SpawnFileActions actions;
    if (actions.status() != 0) return actions.status();
    if (const Status added = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3))
        return added;

    // The child starts with no signal blocked or ignored, whatever the updater inherited.
    SpawnAttributes attributes;
    if (attributes.status() != 0) return attributes.status();
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child = 0;
    return posix_spawn(&child, resolved.c_str(), actions.get(), attributes.get(), argv.data(),
                       environ);
}

// ---------------------------------------------------------------------------------------
// TerminateUpdateInterface

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

bool IsProcessId(const char* name) {
    if (*name == '\0') return false;
    for (const char* c = name; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

Status NativeTerminateUpdateInterface(const fs::path& program, const wchar_t* /*windowTitle*/) {
    struct stat wanted {};
    if (::stat(program.c_str(), &wanted) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : errno;

    std::unique_ptr<DIR, DirectoryCloser> processes(::opendir("/proc"));
    if (!processes) return errno;
    const std::string self = std::to_string(::getpid());
    while (const dirent* entry = ::readdir(processes.get())) {
        if (!IsProcessId(entry->d_name) || self == entry->d_name) continue;
        // The link names the file the process runs, even one that has since been
        // renamed; processes of other users and zombies fail here and are passed over.
        const std::string exe = std::string("/proc/") + entry->d_name + "/exe";
        struct stat running {};
        if (::stat(exe.c_str(), &running) != 0) continue;
        if (running.st_dev != wanted.st_dev || running.st_ino != wanted.st_ino) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return errno;
        return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Trace

void NativeTrace(const char* line) {
    syslog(LOG_USER | LOG_DEBUG, "%s", line);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The interface

void InitializePaths() {
    static const bool imbued = [] {
        fs::path::imbue(std::locale(std::locale(), new fs::detail::utf8_codecvt_facet));
        return true;
    }();
    (void)imbued;
}

Invocation ReadInvocation(int argc, char** argv) {
    Invocation invocation;
    if (argc > 0 && argv[0] != nullptr) invocation.program = fs::path(argv[0]);
    for (int i = 1; i < argc; ++i) invocation.arguments.emplace_back(argv[i]);
    return invocation;
}

ExclusiveLock::~ExclusiveLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

ExclusiveLock::Outcome ExclusiveLock::Acquire(const fs::path& lockFile, Status& error) {
    error = 0;
    FileDescriptor fd(::open(lockFile.c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd.valid()) {
        error = errno;
        return Outcome::kFailed;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        return error == EWOULDBLOCK ? Outcome::kHeldElsewhere : Outcome::kFailed;
    }
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = fd.Release();
    return Outcome::kHeld;
}

InputFile::~InputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Status InputFile::Open(const fs::path& file) {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
    FileDescriptor fd;
    struct stat status {};
    if (const Status opened = OpenRegularFileToRead(file, fd, status)) return opened;
    handle_ = fd.Release();
    return 0;
}

Status InputFile::Read(char* buffer, std::size_t size, std::size_t& received) {
    received = 0;
    if (handle_ < 0) return EBADF;
    const ssize_t count = ReadSome(static_cast<int>(handle_), buffer, size);
    if (count < 0) return errno;
    received = static_cast<std::size_t>(count);
    return 0;
}

Status InputFile::Size(std::uint64_t& size) {
    size = 0;
    if (handle_ < 0) return EBADF;
    struct stat status {};
    if (::fstat(static_cast<int>(handle_), &status) != 0) return errno;
    size = static_cast<std::uint64_t>(status.st_size);
    return 0;
}

const SystemCalls& NativeCalls() {
    static const SystemCalls native = [] {
        SystemCalls calls{};
        calls.Download = &NativeDownload;
        calls.WriteNewFile = &NativeWriteNewFile;
        calls.Copy = &NativeCopy;
        calls.Replace = &NativeReplace;
        calls.FlushDirectory = &NativeFlushDirectory;
        calls.Remove = &NativeRemove;
        calls.StartProgram = &NativeStartProgram;
        calls.TerminateUpdateInterface = &NativeTerminateUpdateInterface;
        calls.Trace = &NativeTrace;
        return calls;
    }();
    return native;
}

SystemCalls& Calls() {
    static SystemCalls calls = NativeCalls();
    return calls;
}

}  // namespace vlto::platform
