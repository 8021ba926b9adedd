// What the Win32 platform files need for files: the owner of a kernel handle, the write
// loop, the size of one read and the longest path.
//
// platform.hpp comes before <windows.h>, as in win32.cpp.
#pragma once

#include "platform/platform.hpp"
#include "platform/common/scoped_handle.hpp"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace vlto::platform {

// Both null and INVALID_HANDLE_VALUE mean "none", since the API returns one or the other
// depending on the call.
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() { return nullptr; }
    static bool IsValid(Handle handle) {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    static void Close(Handle handle) { CloseHandle(handle); }
};
using KernelHandle = ScopedHandle<KernelHandleTraits>;

// How much one read of a file or a response body asks for.
constexpr DWORD kReadBufferSize = 64 * 1024;

// The longest path the wide functions take, in UTF-16 units with the terminating null.
constexpr DWORD kMaxPathUnits = 32768;

// A directory under the confinement root, open so that nobody can rename or remove it,
// and the path the system resolved it to when it was opened and judged.
struct ProvenDirectory {
    KernelHandle handle;
    std::wstring resolved;
};

// The directories on the way to a name, each held open so that it cannot be renamed or
// removed until the object goes (and, for those the pass keeps, until the pass ends).
struct PinnedWay {
    std::vector<std::shared_ptr<const ProvenDirectory>> directories;
};

// The path to use for `file` during one call, as ConfineWritesTo says: under the
// confinement root, every directory on its way is opened from the root and held in `way`,
// and `path` is the name within the last of them as the system resolves it; kLeadsOut
// when the way leads out of the root. Elsewhere `path` is `file` as it is written.
Status OpenParent(const fs::path& file, PinnedWay& way, std::wstring& path);

// Closes the directories that the confinement keeps open at `path` (as reached or as
// resolved) and under it, so that the pass can remove or rename them itself.
void ForgetProvenAt(const std::wstring& path);

// Closes every directory the confinement keeps open; later calls open them again.
void ForgetProvenDirectories();

// Removes whatever stands at `path` but a directory: a file, or a link of any kind as a
// name (by a rename of a file of this process's own over it, then that file's deletion),
// never what it leads to. Under Wine a Unix link looks like what it leads to, and
// deleting it deletes that; a rename over it replaces the link alone.
Status RemoveWhatStands(const std::wstring& path);

// Whether the file or directory at `path`, open as `opened`, is reached through a link:
// the path the system resolves it to is not its directory's own and its name. This sees
// the Unix links that Wine shows as the files they lead to, which no attribute tells.
bool LeadsElsewhere(const std::wstring& path, HANDLE opened);

// Creates `file` new with `access` and `share` (to which FILE_SHARE_DELETE is added): it
// is made with CREATE_NEW under a name of its own beside `file`, then renamed over
// whatever stands at `file`, so a link there is replaced as a name and never written
// through. A directory at the name fails with ERROR_ACCESS_DENIED. `path` is the name it
// was made at, within `way`. Every file the platform layer writes is made by this call.
Status CreateNewFile(const fs::path& file, DWORD access, DWORD share, PinnedWay& way,
                     std::wstring& path, KernelHandle& created);

// CopyFileW into a new file made as CreateNewFile makes one.
Status CopyToNewFile(const fs::path& from, const fs::path& to);

// Hands `file`, written in full and named `path` (within its way, as CreateNewFile gives
// it), to the threads that flush such files while the pass goes on; the handle is closed
// once it is flushed. A file beyond those the threads can hold is flushed at once.
void FlushLater(KernelHandle file, std::wstring path);

// Waits until every file handed to FlushLater is flushed: 0, or the first error a flush
// met since the last call.
Status FlushHandedOver();

// Waits until every file handed to FlushLater is flushed and closed, leaving any error
// for FlushHandedOver.
void WaitForFlushes();

// Whether the file at `path` was flushed by those threads since it was last made new
// there; it counts as unflushed from now on.
bool TakeFlushed(const std::wstring& path);

// Whether the open file's owner is this process's user (or its default owner, SYSTEM or
// the administrators) and its DACL lets nobody else change it (FileIdentity::own).
bool IsOwnOpenFile(HANDLE file);

inline Status WriteAll(HANDLE file, const char* data, DWORD size) {
    DWORD written = 0;
    if (!WriteFile(file, data, size, &written, nullptr)) return static_cast<Status>(GetLastError());
    if (written != size) return static_cast<Status>(ERROR_WRITE_FAULT);
    return 0;
}

}  // namespace vlto::platform
