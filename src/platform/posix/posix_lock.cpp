// The lock that keeps two passes apart: flock(2) on a lock file of this user's own.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vlto::platform {
namespace {

bool SameInode(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Moves whatever stands at `name` of `at` to `refused`, replacing what stood there, so that
// a directory or file another user put at one of the lock's names is out of the way.
Status MoveAway(int at, const std::string& name, const std::string& refused) {
    if (::renameat(at, name.c_str(), at, refused.c_str()) == 0) return 0;
    if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != EISDIR) return errno;
    // What stands at the refused name is the updater's own leftover, or more of the same.
    if (const Status removed = RemoveTreeAt(at, refused)) return removed;
    return ::renameat(at, name.c_str(), at, refused.c_str()) == 0 ? 0 : errno;
}

// Makes a new lock file at `fresh`, locked by this process, whatever stood at that name.
Status MakeLockedFile(int at, const std::string& fresh, const std::string& refused,
                      FileDescriptor& made) {
    for (int round = 0; round < 2; ++round) {
        FileDescriptor fd(::openat(at, fresh.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.valid()) {
            // A new file nobody else has opened: this cannot fail but on a system without
            // flock, and then there is no lock to be had.
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno;
            made = std::move(fd);
            return 0;
        }
        if (errno != EEXIST) return errno;
        struct stat status {};
        if (::fstatat(at, fresh.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        const Status cleared = S_ISDIR(status.st_mode)
                                   ? MoveAway(at, fresh, refused)
                                   : (::unlinkat(at, fresh.c_str(), 0) == 0 ? 0 : errno);
        if (cleared != 0 && cleared != ENOENT) return cleared;
    }
    return EEXIST;
}

}  // namespace

const int kHeldElsewhere = EWOULDBLOCK;

Status native::AcquireLock(const fs::path& lockFile, SystemFile& lock) {
    Status error = 0;
    ParentDirectory parent;
    if ((error = OpenParent(lockFile, parent)) != 0) return error;
    const int at = parent.at();
    const char* name = parent.name.c_str();
    const std::string fresh = parent.name + ".new";
    const std::string refused = parent.name + ".refused";

    // Puts a new lock file of this user's, already locked, in the place of `judged`, the
    // file found at the name. The exchange is one step, and what it takes out is checked to
    // be that file: a lock file that another pass of this user made there meanwhile is
    // put back at once, and while it is out nobody can take the one put in, which is
    // locked before it goes in.
    const auto replace = [&](const struct stat& judged, bool& taken) -> Status {
        taken = false;
        FileDescriptor made;
        if (const Status created = MakeLockedFile(at, fresh, refused, made)) return created;
        if (::renameat2(at, fresh.c_str(), at, name, RENAME_EXCHANGE) != 0) {
            const Status exchanged = errno;
            ::unlinkat(at, fresh.c_str(), 0);
            // A name that went meanwhile is free for the next round to create.
            return exchanged == ENOENT ? 0 : exchanged;
        }
        struct stat out {};
        if (::fstatat(at, fresh.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (!SameInode(out, judged)) {
            if (::renameat2(at, fresh.c_str(), at, name, RENAME_EXCHANGE) != 0) return errno;
            ::unlinkat(at, fresh.c_str(), 0);
            return 0;
        }
        const Status cleared = S_ISDIR(out.st_mode)
                                   ? MoveAway(at, fresh, refused)
                                   : (::unlinkat(at, fresh.c_str(), 0) == 0 ? 0 : errno);
        (void)cleared;  // the lock stands whether or not the other user's file could go
        lock.Reset(made.Release());
        taken = true;
        return 0;
    };

    // Each round either takes the lock on the file at the name or finds out why not; a
    // round is repeated only when the name changed under it.
    for (int round = 0; round < 8; ++round) {
        // Write access, so that nobody who can only read the directory can hold the lock
        // and keep every pass from running; and a new file is readable by its owner only.
        FileDescriptor fd(
            ::openat(at, name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (!fd.valid()) {
            error = errno;
            struct stat status {};
            if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return errno;
            }
            // A symbolic link at the name, or a FIFO without a reader: not the lock file,
            // and not to be locked through. It goes, and the lock file is made.
            if ((error == ELOOP || error == ENXIO) &&
                (S_ISLNK(status.st_mode) || S_ISFIFO(status.st_mode))) {
                if (::unlinkat(at, name, 0) != 0 && errno != ENOENT) return errno;
                continue;
            }
            // A directory, or a file of another user's that this one cannot even open:
            // nobody's lock that a pass of this user could wait for.
            if (S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
                bool taken = false;
                if ((error = replace(status, taken)) != 0) return error;
                if (taken) return 0;
                continue;
            }
            return error;
        }
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0) return errno;
        if (!S_ISREG(held.st_mode)) return EINVAL;
        if (!IsOwnFile(held)) {
            // Another user's file, or one others may write (and so open and lock): whoever
            // holds it is no pass of this user's, and it is never waited for.
            fd.Reset();
            bool taken = false;
            if ((error = replace(held, taken)) != 0) return error;
            if (taken) return 0;
            continue;
        }
        // EWOULDBLOCK, kHeldElsewhere, when another process holds it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno;
        // The name may have been given to another file since it was opened (by a pass
        // that replaced a link there): the lock is the file the name holds now.
        struct stat named {};
        if (::fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameInode(named, held)) {
            continue;
        }
        if (held.st_nlink > 1) {
            // A hard link to a file elsewhere: its other names keep it, and the lock
            // becomes a file of its own. While this one is locked no other pass replaces
            // it, and one that took the new file meanwhile holds the lock.
            if (::unlinkat(at, name, 0) != 0) {
                return errno;
            }
            continue;
        }
        // A lock file left readable by others by an older version is closed to them for
        // the future; it stays the lock whatever this says.
        if ((held.st_mode & 077) != 0) (void)::fchmod(fd.get(), held.st_mode & 0700);
        lock.Reset(fd.Release());
        return 0;
    }
    // Not EAGAIN, which is EWOULDBLOCK on Linux: nobody was found holding the lock.
    return EBUSY;
}

}  // namespace vlto::platform
