// The platform layer on Linux and other POSIX systems.
#include "platform/platform.hpp"
#include "platform/common/native_calls.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/common/scoped_handle.hpp"
#include "platform/posix/windows_command_line.hpp"

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <locale>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

extern char** environ;

namespace vlto::platform {
namespace {

ssize_t ReadSome(int fd, char* buffer, std::size_t size) {
    ssize_t received;
    do {
        received = ::read(fd, buffer, size);
    } while (received < 0 && errno == EINTR);
    return received;
}

// ---------------------------------------------------------------------------------------
// Opening files to read

// What a file that is not a regular one reads as: a FIFO could block its reader until some
// other process writes to it, and a device may never end.
constexpr Status kNotARegularFile = EINVAL;

// Opens `file` for reading without ever blocking, and only when it is a regular file: a
// directory fails with EISDIR, anything else that is no regular file (a FIFO, a device, a
// socket) with kNotARegularFile. O_NONBLOCK is what makes opening a FIFO return at once;
// on a regular file it changes nothing, so it is left set. `links` O_NOFOLLOW refuses a
// link at the name with ELOOP.
Status OpenRegularFileToRead(const fs::path& file, int links, FileDescriptor& opened,
                             struct stat& status) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | links));
    if (!fd.valid()) return errno;
    if (::fstat(fd.get(), &status) != 0) return errno;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    if (!S_ISREG(status.st_mode)) return kNotARegularFile;
    opened = std::move(fd);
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

// Copies `from` to its end, or, when `size` is known, until `size` bytes are across: a
// file of the length it had when it was opened needs no call that only finds its end.
Status CopyBytes(int from, int to, std::uint64_t size, std::uint64_t& total) {
    total = 0;
    for (;;) {
        if (size != 0 && total >= size) return 0;
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunkSize, 0);
        if (copied == 0) return 0;
        if (copied > 0) {
            total += static_cast<std::uint64_t>(copied);
            continue;
        }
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
        total += static_cast<std::uint64_t>(received);
    }
}

// Feeds the whole of `fd`, from its start, to `check`. A read of a regular file that
// comes up short of what it asked for has met the file's end, so a small file takes one
// read.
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
        if (static_cast<std::size_t>(received) < kCopyBufferSize) return 0;
        offset += received;
    }
}

}  // namespace

namespace native {

Status Copy(const fs::path& from, const fs::path& to, ContentCheck* check) {
    FileDescriptor source;
    struct stat status {};
    if (const Status opened = OpenRegularFileToRead(from, 0, source, status)) return opened;

    // A new copy of an executable stays executable, as cp makes it. The target is a new
    // file, open for reading too, so that a check reads back what this descriptor wrote.
    ParentDirectory parent;
    FileDescriptor target;
    if (const Status created =
            CreateNewFile(to, O_RDWR | O_NONBLOCK, status.st_mode & 0777, parent, target)) {
        return created;
    }
    std::uint64_t total = 0;
    Status copied =
        CopyBytes(source.get(), target.get(), static_cast<std::uint64_t>(status.st_size), total);
    bool refused = false;
    if (copied == 0 && check != nullptr) {
        copied = ReadBackInto(target.get(), *check);
        refused = copied == 0 && !check->Passed();
    }
    const Status closed = target.Close();
    const Status result = copied != 0 ? copied : closed;
    // A copy cut short (a full disk, say) is no copy: left under the target's name it
    // would pass for a whole backup, and it would keep the space the next step needs. Nor
    // is one its check refused.
    if (result != 0 || refused) ::unlinkat(parent.at(), parent.name.c_str(), 0);
    return result;
}

}  // namespace native

// ---------------------------------------------------------------------------------------
// Replace and Remove

namespace {

// Renames the regular file `replacement` over `target`; with `flush`, after making its
// content durable first.
Status ReplaceWith(const fs::path& replacement, const fs::path& target, bool flush) {
    ParentDirectory from;
    ParentDirectory to;
    if (const Status opened = OpenParents(replacement, target, from, to)) return opened;
    FileDescriptor file(::openat(from.at(), from.name.c_str(),
                                 O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!file.valid()) return errno;
    struct stat own {};
    if (::fstat(file.get(), &own) != 0) return errno;
    if (!S_ISREG(own.st_mode)) return EINVAL;

    // The content must be on disk before the name points at it, or a crash could leave
    // the installed name on an empty file.
    if (flush && ::fsync(file.get()) != 0) return errno;

    // The rename itself lives in the directory, which FlushDirectory flushes: once per
    // directory at the end of a pass rather than once per file.
    if (::renameat(from.at(), from.name.c_str(), to.at(),
                   to.name.c_str()) != 0) {
        return errno;
    }
    return file.Close();
}

}  // namespace

namespace native {

Status FlushDirectory(const fs::path& directory) {
    const fs::path name = directory.empty() ? fs::path(".") : directory;
    FileDescriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    // Some file systems cannot flush a directory and say so with EINVAL; the rename has
    // happened by then, and there is nothing better to do on them.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
    return 0;
}

Status Replace(const fs::path& replacement, const fs::path& target) {
    return ReplaceWith(replacement, target, true);
}

Status Rename(const fs::path& replacement, const fs::path& target) {
    return ReplaceWith(replacement, target, false);
}

Status GiveMode(const fs::path& file, const fs::path& model, ExecuteBits bits) {
    ParentDirectory own;
    ParentDirectory installed;
    if (const Status opened = OpenParents(file, model, own, installed)) return opened;
    FileDescriptor copy(::openat(own.at(), own.name.c_str(),
                                 O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!copy.valid()) return errno;
    struct stat status {};
    if (::fstat(copy.get(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return EINVAL;
    mode_t mode = status.st_mode & 0777;
    struct stat old {};
    if (::fstatat(installed.at(), installed.name.c_str(), &old, 0) == 0) {
        if (S_ISREG(old.st_mode)) mode = old.st_mode & 0777;
    } else if (errno != ENOENT) {
        return errno;
    }
    if (bits == ExecuteBits::kSet) mode = (mode & 0666) | ((mode & 0444) >> 2);
    if (bits == ExecuteBits::kCleared) mode &= 0666;
    if ((status.st_mode & 07777) != mode && ::fchmod(copy.get(), mode) != 0) return errno;
    return copy.Close();
}

Status FreeSpace(const fs::path& directory, std::uint64_t& bytes) {
    struct statvfs status {};
    const fs::path name = directory.empty() ? fs::path(".") : directory;
    if (::statvfs(name.c_str(), &status) != 0) return errno;
    bytes = static_cast<std::uint64_t>(status.f_bavail) * static_cast<std::uint64_t>(status.f_frsize);
    return 0;
}

Status MakeDurable(const std::vector<fs::path>& directories) {
    std::vector<dev_t> done;
    for (const fs::path& directory : directories) {
        const fs::path name = directory.empty() ? fs::path(".") : directory;
        FileDescriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid()) return errno;
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) return errno;
        if (std::find(done.begin(), done.end(), status.st_dev) != done.end()) continue;
        if (::syncfs(fd.get()) != 0) return errno;
        done.push_back(status.st_dev);
    }
    return 0;
}

Status WriteNewFile(const fs::path& file, const std::string& content) {
    ParentDirectory parent;
    FileDescriptor fd;
    if (const Status created = CreateNewFile(file, O_WRONLY, 0644, parent, fd)) return created;
    if (const Status written = WriteAll(fd.get(), content.data(), content.size())) return written;
    return fd.Close();
}

Status Remove(const fs::path& file) {
    ParentDirectory parent;
    if (const Status opened = OpenParent(file, parent)) return opened;
    return ::unlinkat(parent.at(), parent.name.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace native

// ---------------------------------------------------------------------------------------
// StartProgram

namespace {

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

// Whether `program` is no link, or a link whose file lies within the directory that holds
// the link: a link at a program's name that leads elsewhere is not that program.
bool StaysBesideItsName(const std::string& program) {
    struct stat status {};
    if (::lstat(program.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return true;
    const std::string::size_type slash = program.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : program.substr(0, slash + 1);
    char linkedBuffer[PATH_MAX];
    char directoryBuffer[PATH_MAX];
    if (::realpath(program.c_str(), linkedBuffer) == nullptr ||
        ::realpath(directory.c_str(), directoryBuffer) == nullptr) {
        return false;
    }
    const std::string linked = linkedBuffer;
    std::string within = directoryBuffer;
    if (within.back() != '/') within += '/';
    return linked.compare(0, within.size(), within) == 0;
}

// Spawn file actions and attributes live where their caller keeps them; the owner holds
// the address of ones that have been initialised, and destroys them.
using SpawnFileActions = ScopedHandle<
    PointerHandleTraits<posix_spawn_file_actions_t*, &posix_spawn_file_actions_destroy>>;
using SpawnAttributes =
    ScopedHandle<PointerHandleTraits<posix_spawnattr_t*, &posix_spawnattr_destroy>>;

}  // namespace

namespace native {

Status StartProgram(const fs::path& program, const NativeString& argumentText) {
    if (program.empty()) return ENOENT;
    std::string resolved;
    if (const Status found = ResolveProgram(program.native(), resolved); found != 0) return found;
    if (!StaysBesideItsName(resolved)) return kLeadsOut;

    // The program keeps the name it was given as its own argv[0], as a Windows program
    // finds the name its command line was given.
    std::string name = program.native();
    std::vector<std::string> arguments = SplitWindowsArguments(argumentText);
    std::vector<char*> argv{name.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Only the standard streams go to the child: a download connection or a file the
    // updater still holds must not live on in the program it hands over to.
    posix_spawn_file_actions_t actionList;
    if (const Status initialized = posix_spawn_file_actions_init(&actionList)) return initialized;
    const SpawnFileActions actions(&actionList);
    if (const Status added = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3))
        return added;

    // The child starts with no signal blocked or ignored, whatever the updater inherited.
    posix_spawnattr_t attributeSet;
    if (const Status initialized = posix_spawnattr_init(&attributeSet)) return initialized;
    const SpawnAttributes attributes(&attributeSet);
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

Status RunProgram(const NativeString& program, const std::vector<NativeString>& arguments,
                  int& exitCode) {
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawnp looks the name up along PATH when it holds no slash.
    if (const Status spawned =
            posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ))
        return spawned;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return 0;
}

}  // namespace native

// ---------------------------------------------------------------------------------------
// TerminateUpdateInterface

namespace {

using Directory = ScopedHandle<PointerHandleTraits<DIR*, &::closedir>>;

bool IsProcessId(const char* name) {
    if (*name == '\0') return false;
    for (const char* c = name; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

}  // namespace

namespace native {

Status TerminateUpdateInterface(const fs::path& program, const wchar_t* /*windowTitle*/) {
    // The file at the name itself: a link there, wherever it leads, names no update
    // interface, and the program it leads to is left running.
    struct stat wanted {};
    if (::lstat(program.c_str(), &wanted) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    if (!S_ISREG(wanted.st_mode)) return 0;

    Directory processes(::opendir("/proc"));
    if (!processes.valid()) return errno;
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

void Trace(const char* line) {
    syslog(LOG_USER | LOG_DEBUG, "%s", line);
}

}  // namespace native

// ---------------------------------------------------------------------------------------
// The interface

namespace {

// Boost.Filesystem builds its first locale from the environment (std::locale("")), which
// throws when LANG or LC_* name a locale this system does not have: common on a machine
// set up by someone else, and it would stop the updater before its pass. Paths are UTF-8
// whatever the locale says, so the environment's locale is not needed: while that first
// locale is made, the environment names the "C" locale, and it is put back as it was
// straight after, for the programs the updater starts.
class LocaleNamedC {
public:
    LocaleNamedC() {
        try {
            std::locale probe("");
            (void)probe;
            return;
        } catch (const std::runtime_error&) {
        }
        if (const char* all = std::getenv("LC_ALL")) saved_ = std::string(all);
        replaced_ = true;
        ::setenv("LC_ALL", "C", 1);
    }
    ~LocaleNamedC() {
        if (!replaced_) return;
        if (saved_) {
            ::setenv("LC_ALL", saved_->c_str(), 1);
        } else {
            ::unsetenv("LC_ALL");
        }
    }
    LocaleNamedC(const LocaleNamedC&) = delete;
    LocaleNamedC& operator=(const LocaleNamedC&) = delete;

private:
    bool replaced_ = false;
    std::optional<std::string> saved_;
};

}  // namespace

void InitializePaths() {
    static const bool imbued = [] {
        const LocaleNamedC named;
        fs::path::imbue(std::locale(std::locale::classic(), new fs::detail::utf8_codecvt_facet));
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

void SystemFileTraits::Close(Handle file) {
    ::close(static_cast<int>(file));
}

Status InputFile::Open(const fs::path& file) {
    file_.Reset();
    FileDescriptor fd;
    struct stat status {};
    if (const Status opened = OpenRegularFileToRead(file, O_NOFOLLOW, fd, status)) return opened;
    file_.Reset(fd.Release());
    return 0;
}

Status InputFile::Read(char* buffer, std::size_t size, std::size_t& received) {
    received = 0;
    if (!file_.valid()) return EBADF;
    const ssize_t count = ReadSome(static_cast<int>(file_.get()), buffer, size);
    if (count < 0) return errno;
    received = static_cast<std::size_t>(count);
    return 0;
}

Status InputFile::Size(std::uint64_t& size) {
    size = 0;
    if (!file_.valid()) return EBADF;
    struct stat status {};
    if (::fstat(static_cast<int>(file_.get()), &status) != 0) return errno;
    size = static_cast<std::uint64_t>(status.st_size);
    return 0;
}

}  // namespace vlto::platform
