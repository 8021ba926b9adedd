// Preloaded (LD_PRELOAD) into the real vlto_updater by the crash suite: wraps the C
// library's calls that create, change, flush, rename, remove or close files, counts them,
// and kills the process with SIGKILL at the one it is told, before that call does
// anything. Unlike the call table's wrapper it can stop the updater between the steps of
// one platform call: between the flush and the rename of a replacement, between two
// writes of a download or a copy, between creating a file and writing to it.
//
// Read when the library is loaded:
//   VLTO_KILL_AT_CALL   the number (from 1) of the call to die at; unset or 0: never
//   VLTO_FILE_CALL_LOG  a file that gets one line per counted call, "N<TAB>name<TAB>path"
// and two faults the file system could put in, for the cases that are about them:
//   VLTO_SYNCFS_ERROR   an errno value: every syncfs fails with it, after flushing nothing
//   VLTO_REWRITE_ON_REOPEN  a path suffix: from the second opening for reading of a file
//                       whose path ends with it, the file first gets the content of
//   VLTO_REWRITE_WITH   this file (read once, when the library is loaded), as if another
//                       process had changed it between the two readings
// All of them, and LD_PRELOAD itself, are then removed from the environment, so that the
// programs the updater starts run unwrapped.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<unsigned long> calls{0};
unsigned long killAt = 0;
int logFd = -1;
int syncfsError = 0;
// Plain storage, set by the constructor below, which may run before any C++ initialiser.
char* rewrittenSuffix = nullptr;
char* rewrittenContent = nullptr;
std::size_t rewrittenSize = 0;
std::atomic<unsigned long> readingsOfRewritten{0};

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool TakesMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

__attribute__((constructor)) void Initialise() {
    if (const char* at = std::getenv("VLTO_KILL_AT_CALL")) killAt = std::strtoul(at, nullptr, 10);
    if (const char* log = std::getenv("VLTO_FILE_CALL_LOG")) {
        using OpenFunction = int (*)(const char*, int, ...);
        logFd = Next<OpenFunction>("open")(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (const char* error = std::getenv("VLTO_SYNCFS_ERROR")) syncfsError = std::atoi(error);
    const char* suffix = std::getenv("VLTO_REWRITE_ON_REOPEN");
    const char* with = std::getenv("VLTO_REWRITE_WITH");
    if (suffix != nullptr && with != nullptr) {
        rewrittenSuffix = ::strdup(suffix);
        using OpenFunction = int (*)(const char*, int, ...);
        using ReadFunction = ssize_t (*)(int, void*, size_t);
        const int fd = Next<OpenFunction>("open")(with, O_RDONLY | O_CLOEXEC);
        struct stat status {};
        if (fd >= 0 && ::fstat(fd, &status) == 0) {
            rewrittenContent = static_cast<char*>(std::malloc(static_cast<std::size_t>(status.st_size) + 1));
            for (ssize_t got; rewrittenContent != nullptr && rewrittenSize < static_cast<std::size_t>(status.st_size) &&
                              (got = Next<ReadFunction>("read")(fd, rewrittenContent + rewrittenSize,
                                                                static_cast<std::size_t>(status.st_size) - rewrittenSize)) > 0;)
                rewrittenSize += static_cast<std::size_t>(got);
        }
        if (fd >= 0) Next<int (*)(int)>("close")(fd);
    }
    for (const char* name : {"VLTO_KILL_AT_CALL", "VLTO_FILE_CALL_LOG", "VLTO_SYNCFS_ERROR",
                             "VLTO_REWRITE_ON_REOPEN", "VLTO_REWRITE_WITH", "LD_PRELOAD"}) {
        ::unsetenv(name);
    }
}

// Before an opening of `path` for reading: the second and every later one of the watched
// file finds it rewritten.
void BeforeOpening(const char* path, int flags) {
    if (rewrittenSuffix == nullptr || path == nullptr || (flags & O_ACCMODE) != O_RDONLY ||
        TakesMode(flags)) {
        return;
    }
    const std::size_t length = std::strlen(path);
    const std::size_t suffixLength = std::strlen(rewrittenSuffix);
    if (length < suffixLength || std::strcmp(path + length - suffixLength, rewrittenSuffix) != 0) return;
    if (++readingsOfRewritten < 2) return;
    using OpenFunction = int (*)(const char*, int, ...);
    using WriteFunction = ssize_t (*)(int, const void*, size_t);
    const int fd = Next<OpenFunction>("open")(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    (void)!Next<WriteFunction>("write")(fd, rewrittenContent, rewrittenSize);
    Next<int (*)(int)>("close")(fd);
}

// Counts one call and dies if it is the one; the log line is written first, so that the
// call the process died at is in the log too.
void Count(const char* name, const char* path = nullptr) {
    const unsigned long number = ++calls;
    if (logFd >= 0) {
        using WriteFunction = ssize_t (*)(int, const void*, size_t);
        static const WriteFunction write = Next<WriteFunction>("write");
        const std::string line = std::to_string(number) + "\t" + name + "\t" + (path ? path : "") + "\n";
        (void)!write(logFd, line.data(), line.size());
    }
    if (number == killAt) {
        ::kill(::getpid(), SIGKILL);
        for (;;) ::pause();
    }
}


}  // namespace

#define VLTO_NEXT(name, type) static const auto next = Next<type>(name)

extern "C" {

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (TakesMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    VLTO_NEXT("open", int (*)(const char*, int, ...));
    Count("open", path);
    BeforeOpening(path, flags);
    return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (TakesMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    VLTO_NEXT("open64", int (*)(const char*, int, ...));
    Count("open64", path);
    BeforeOpening(path, flags);
    return next(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (TakesMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    VLTO_NEXT("openat", int (*)(int, const char*, int, ...));
    Count("openat", path);
    BeforeOpening(path, flags);
    return next(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (TakesMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    VLTO_NEXT("openat64", int (*)(int, const char*, int, ...));
    Count("openat64", path);
    BeforeOpening(path, flags);
    return next(directory, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    VLTO_NEXT("creat", int (*)(const char*, mode_t));
    Count("creat", path);
    return next(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
    VLTO_NEXT("fopen", FILE* (*)(const char*, const char*));
    Count("fopen", path);
    return next(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    VLTO_NEXT("fopen64", FILE* (*)(const char*, const char*));
    Count("fopen64", path);
    return next(path, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
    VLTO_NEXT("write", ssize_t (*)(int, const void*, size_t));
    Count("write");
    return next(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    VLTO_NEXT("pwrite", ssize_t (*)(int, const void*, size_t, off_t));
    Count("pwrite");
    return next(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    VLTO_NEXT("pwrite64", ssize_t (*)(int, const void*, size_t, off64_t));
    Count("pwrite64");
    return next(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    VLTO_NEXT("writev", ssize_t (*)(int, const struct iovec*, int));
    Count("writev");
    return next(fd, parts, count);
}

ssize_t copy_file_range(int from, off64_t* fromOffset, int to, off64_t* toOffset, size_t size,
                        unsigned int flags) {
    VLTO_NEXT("copy_file_range", ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int));
    Count("copy_file_range");
    return next(from, fromOffset, to, toOffset, size, flags);
}

ssize_t sendfile(int to, int from, off_t* offset, size_t size) {
    VLTO_NEXT("sendfile", ssize_t (*)(int, int, off_t*, size_t));
    Count("sendfile");
    return next(to, from, offset, size);
}

int fsync(int fd) {
    VLTO_NEXT("fsync", int (*)(int));
    Count("fsync");
    return next(fd);
}

int fdatasync(int fd) {
    VLTO_NEXT("fdatasync", int (*)(int));
    Count("fdatasync");
    return next(fd);
}

int syncfs(int fd) {
    VLTO_NEXT("syncfs", int (*)(int));
    Count("syncfs");
    if (syncfsError != 0) {
        errno = syncfsError;
        return -1;
    }
    return next(fd);
}

int ftruncate(int fd, off_t size) {
    VLTO_NEXT("ftruncate", int (*)(int, off_t));
    Count("ftruncate");
    return next(fd, size);
}

int ftruncate64(int fd, off64_t size) {
    VLTO_NEXT("ftruncate64", int (*)(int, off64_t));
    Count("ftruncate64");
    return next(fd, size);
}

int truncate(const char* path, off_t size) {
    VLTO_NEXT("truncate", int (*)(const char*, off_t));
    Count("truncate", path);
    return next(path, size);
}

int fchmod(int fd, mode_t mode) {
    VLTO_NEXT("fchmod", int (*)(int, mode_t));
    Count("fchmod");
    return next(fd, mode);
}

int chmod(const char* path, mode_t mode) {
    VLTO_NEXT("chmod", int (*)(const char*, mode_t));
    Count("chmod", path);
    return next(path, mode);
}

int rename(const char* from, const char* to) {
    VLTO_NEXT("rename", int (*)(const char*, const char*));
    Count("rename", to);
    return next(from, to);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    VLTO_NEXT("renameat", int (*)(int, const char*, int, const char*));
    Count("renameat", to);
    return next(fromDirectory, from, toDirectory, to);
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned int flags) {
    VLTO_NEXT("renameat2", int (*)(int, const char*, int, const char*, unsigned int));
    Count("renameat2", to);
    return next(fromDirectory, from, toDirectory, to, flags);
}

int link(const char* from, const char* to) {
    VLTO_NEXT("link", int (*)(const char*, const char*));
    Count("link", to);
    return next(from, to);
}

int symlink(const char* target, const char* path) {
    VLTO_NEXT("symlink", int (*)(const char*, const char*));
    Count("symlink", path);
    return next(target, path);
}

int unlink(const char* path) {
    VLTO_NEXT("unlink", int (*)(const char*));
    Count("unlink", path);
    return next(path);
}

int unlinkat(int directory, const char* path, int flags) {
    VLTO_NEXT("unlinkat", int (*)(int, const char*, int));
    Count("unlinkat", path);
    return next(directory, path, flags);
}

int remove(const char* path) {
    VLTO_NEXT("remove", int (*)(const char*));
    Count("remove", path);
    return next(path);
}

int rmdir(const char* path) {
    VLTO_NEXT("rmdir", int (*)(const char*));
    Count("rmdir", path);
    return next(path);
}

int mkdir(const char* path, mode_t mode) {
    VLTO_NEXT("mkdir", int (*)(const char*, mode_t));
    Count("mkdir", path);
    return next(path, mode);
}

int mkdirat(int directory, const char* path, mode_t mode) {
    VLTO_NEXT("mkdirat", int (*)(int, const char*, mode_t));
    Count("mkdirat", path);
    return next(directory, path, mode);
}

int close(int fd) {
    VLTO_NEXT("close", int (*)(int));
    Count("close");
    return next(fd);
}

}  // extern "C"
