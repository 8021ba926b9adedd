// Names on Windows: the directories on the way to a name, held open from the confinement
// root for the length of a call so that none can be swapped meanwhile, and judged by
// where a reparse point among them leads; files created new; status queries, directories
// made and trees removed without entering a reparse point.
//
// platform.hpp comes before <windows.h>, as in win32.cpp.
#include "platform/native_calls.hpp"
#include "platform/platform.hpp"
#include "platform/win32_files.hpp"

#include <windows.h>

#include <cwctype>
#include <string>
#include <utility>
#include <vector>

namespace vlto::platform {

// PinWay returns this when a reparse point's target lies under neither form of the root.
// StaysInside compares against it to tell that case from the other outcomes.
const int kLeadsOut = ERROR_NOT_SAME_DEVICE;

namespace {

// Both forms are kept because a target is reported in resolved form. With a root given as C:\app
// that is itself a link to D:\data\app, a link inside it resolves to D:\data\app\v2, which only
// `resolved` matches.
struct Confinement {
    std::wstring root;      // absolute, as given
    std::wstring resolved;  // as the system resolves it
};

// One state for the whole process, with no lock of its own. OpenParent and MakeDirectories hold a
// reference to it throughout, so it must not change while either runs. An empty root means no
// confinement, since ElementsUnder refuses an empty root.
Confinement& WriteConfinement() {
    static Confinement confinement;
    return confinement;
}

// Makes a path absolute and resolves "." and ".." by text alone, without following links. When the
// call fails, the name comes back as it was given.
std::wstring FullPath(const std::wstring& path) {
    const std::wstring named = path.empty() ? L"." : path;
    std::vector<wchar_t> buffer(kMaxPathUnits);
    const DWORD length =
        GetFullPathNameW(named.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    // On success the length leaves out the terminating null; for a buffer too small it is the size
    // needed, so anything not below the buffer size is a failure.
    if (length == 0 || length >= buffer.size()) return named;
    std::wstring full(buffer.data(), length);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    return full;
}

// The path the system resolved an open handle to, without its \\?\ prefix.
std::wstring FinalPath(HANDLE handle) {
    std::vector<wchar_t> buffer(kMaxPathUnits);
    const DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(),
                                                   static_cast<DWORD>(buffer.size()), 0);
    // An empty result matches no root, so PinWay treats a target whose path cannot be read as
    // leading out.
    if (length == 0 || length >= buffer.size()) return {};
    std::wstring path(buffer.data(), length);
    // The UNC form is tested first because the shorter prefix matches it too.
    // \\?\UNC\server\share\x becomes \\server\share\x; cutting only four units would leave
    // UNC\server\share\x.
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

// Splits at either separator and drops empty elements and ".", so C:\a\\.\b/ gives C:, a and b. An
// element ".." is kept as it is, so callers pass paths already made absolute.
std::vector<std::wstring> ElementsOf(const std::wstring& path) {
    std::vector<std::wstring> elements;
    std::wstring element;
    for (wchar_t c : path) {
        if (c == L'\\' || c == L'/') {
            if (!element.empty() && element != L".") elements.push_back(element);
            element.clear();
        } else {
            element += c;
        }
    }
    // The last element has no separator after it to push it in the loop.
    if (!element.empty() && element != L".") elements.push_back(element);
    return elements;
}

// Compares without regard to case, one UTF-16 unit at a time, so elements of different lengths
// never match.
bool SameElement(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// Whole elements are compared, not characters, so C:\application is not under C:\app. For the root
// C:\app, the path C:\APP\bin\x.dll leaves bin and x.dll in `rest`. The root itself counts as
// under it and leaves `rest` empty, which callers must check. On false, `rest` is untouched.
bool ElementsUnder(const std::wstring& root, const std::wstring& path,
                   std::vector<std::wstring>& rest) {
    if (root.empty()) return false;
    const std::vector<std::wstring> rootElements = ElementsOf(root);
    const std::vector<std::wstring> elements = ElementsOf(path);
    if (elements.size() < rootElements.size()) return false;
    for (std::size_t i = 0; i < rootElements.size(); ++i)
        if (!SameElement(elements[i], rootElements[i])) return false;
    rest.assign(elements.begin() + static_cast<std::ptrdiff_t>(rootElements.size()),
                elements.end());
    return true;
}

// Names the system cannot accept count as missing too, since nothing can stand there. Removals
// then report success, and QueryFile leaves the status at its default.
bool IsMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME || error == ERROR_BAD_PATHNAME ||
           error == ERROR_INVALID_DRIVE;
}

// Opens a directory (or the reparse point at its name, with `reparsePoint`) so that it
// cannot be renamed or removed while the handle is open.
HANDLE OpenPinned(const std::wstring& path, bool reparsePoint) {
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Attribute access is
    // enough for the file information and the final path that callers read through the handle.
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS |
                           (reparsePoint ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                       nullptr);
}

// What PinWay does at a missing directory: create it, stop there with success, or, with neither
// set, return the error. Stopping is tested first, so it wins if both are set.
struct Walk {
    bool make = false;
    bool stopAtMissing = false;
};

// Opens every directory of `elements` from the root and keeps them open in `way`; a
// reparse point on the way is held too, with the directory it leads to, which must lie
// within the root. `reached` is the path of the last directory.
Status PinWay(const Confinement& confinement, const std::vector<std::wstring>& elements,
              const Walk& how, PinnedWay& way, std::wstring& reached) {
    // Whatever `way` held from an earlier call is closed here. After a failure it holds the part
    // pinned so far, and `reached` is not set.
    way.handles.clear();
    std::wstring current = confinement.root;
    // The root is opened through any reparse point at its own name: only what lies below it is
    // judged.
    KernelHandle root(OpenPinned(current, false));
    if (!root.valid()) return static_cast<Status>(GetLastError());
    way.handles.push_back(std::move(root));
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::wstring next = current + L"\\" + elements[i];
        // Opened without following, so that the attributes read below are those of the name itself
        // and show whether it is a reparse point.
        KernelHandle named(OpenPinned(next, true));
        if (!named.valid()) {
            const DWORD error = GetLastError();
            if (!IsMissing(error)) return static_cast<Status>(error);
            if (how.stopAtMissing) break;
            if (!how.make) return static_cast<Status>(error);
            // If another process made the directory in between, that is no failure: the name is
            // opened again and judged like any other.
            if (!CreateDirectoryW(next.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                return static_cast<Status>(GetLastError());
            // Repeats the same element now that it exists. At index 0 the unsigned counter wraps,
            // and the loop's increment brings it back to 0.
            --i;
            continue;
        }
        BY_HANDLE_FILE_INFORMATION information{};
        if (!GetFileInformationByHandle(named.get(), &information))
            return static_cast<Status>(GetLastError());
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            KernelHandle target(OpenPinned(next, false));
            if (!target.valid()) return static_cast<Status>(GetLastError());
            const std::wstring final = FinalPath(target.get());
            std::vector<std::wstring> rest;
            // `rest` only receives the output here; the answer alone matters.
            if (!ElementsUnder(confinement.root, final, rest) &&
                !ElementsUnder(confinement.resolved, final, rest)) {
                return kLeadsOut;
            }
            way.handles.push_back(std::move(named));
            way.handles.push_back(std::move(target));
            // The walk goes on from the target's real path. If C:\app\cur leads to C:\app\v2, the
            // next element bin is looked up as C:\app\v2\bin.
            current = final;
            continue;
        }
        // A plain file in the middle of the way gives the error the system uses for a missing
        // path, so IsMissing accepts it and RemoveTree finds nothing to do.
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return static_cast<Status>(ERROR_PATH_NOT_FOUND);
        way.handles.push_back(std::move(named));
        current = next;
    }
    reached = current;
    return 0;
}

// The attributes choose the call: a link to a directory carries the directory attribute and needs
// RemoveDirectoryW, which removes the link and not its target. A name already gone counts as
// removed.
Status RemoveName(const std::wstring& path, DWORD attributes) {
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const BOOL removed = directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (removed) return 0;
    const DWORD error = GetLastError();
    return IsMissing(error) ? 0 : static_cast<Status>(error);
}

// Removes what is in `directory`, then the directory; a reparse point is removed as a name
// and never entered.
Status RemoveTreeAt(const std::wstring& directory) {
    // The first failure is kept and the remaining entries are still removed, so one locked file
    // does not save the rest.
    Status first = 0;
    {
        // Held while its entries go, so that it stays the directory being emptied.
        KernelHandle pinned(OpenPinned(directory, true));
        if (!pinned.valid()) {
            const DWORD error = GetLastError();
            return IsMissing(error) ? 0 : static_cast<Status>(error);
        }
        BY_HANDLE_FILE_INFORMATION information{};
        if (!GetFileInformationByHandle(pinned.get(), &information))
            return static_cast<Status>(GetLastError());
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // Closed before the removal, because a name deleted while a handle to it is open can
            // linger until that handle closes.
            pinned.Reset();
            return RemoveName(directory, information.dwFileAttributes);
        }
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
        // A listing that fails is not reported itself; if entries remain, RemoveDirectoryW below
        // fails and supplies the error.
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring path = directory + L"\\" + name;
                Status removed = 0;
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                    (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                    // Only real directories are entered, and the call checks the name again
                    // through its own handle before listing it. The recursion goes as deep as the
                    // tree.
                    removed = RemoveTreeAt(path);
                } else {
                    removed = RemoveName(path, found.dwFileAttributes);
                }
                if (first == 0) first = removed;
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    // The scope above has closed the pin and the search by now, since an open handle can delay the
    // deletion and leave the parent not empty. An error here is often only the result of an
    // earlier one, so it never replaces `first`.
    if (!RemoveDirectoryW(directory.c_str())) {
        const DWORD error = GetLastError();
        if (!IsMissing(error) && first == 0) first = static_cast<Status>(error);
    }
    return first;
}

}  // namespace

void ConfineWritesTo(const fs::path& root) {
    Confinement& confinement = WriteConfinement();
    confinement.root = FullPath(root.native());
    // Stays empty if the root cannot be opened, for instance because it does not exist yet;
    // targets are then compared with the given form alone.
    confinement.resolved.clear();
    KernelHandle opened(OpenPinned(confinement.root, false));
    if (opened.valid()) confinement.resolved = FinalPath(opened.get());
}

// With the root empty again, OpenParent hands paths back unchanged and MakeDirectories takes its
// unconfined branch.
void EndWriteConfinement() {
    WriteConfinement() = Confinement{};
}

// `path` is meant to be used while `way` is still alive, as its handles close with it. The last
// element is neither opened nor judged: it may be missing or a link, and the caller deals with
// that.
Status OpenParent(const fs::path& file, PinnedWay& way, std::wstring& path) {
    way.handles.clear();
    const Confinement& confinement = WriteConfinement();
    const std::wstring full = FullPath(file.native());
    std::vector<std::wstring> rest;
    // A file outside the root, or the root itself, passes unchanged with success and no handles
    // held.
    if (!ElementsUnder(confinement.root, full, rest) || rest.empty()) {
        path = file.native();
        return 0;
    }
    const std::wstring name = rest.back();
    rest.pop_back();
    std::wstring directory;
    if (const Status pinned = PinWay(confinement, rest, Walk{}, way, directory)) return pinned;
    // Built on the directory actually reached, so it differs from the given path when a link was
    // followed on the way.
    path = directory + L"\\" + name;
    return 0;
}

Status RemoveWhatStands(const std::wstring& path) {
    // Reads the attributes of the name itself, so a link is seen as a link and removed without
    // touching its target.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return IsMissing(error) ? 0 : static_cast<Status>(error);
    }
    // A directory that is no reparse point stays: creating the file there fails.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return 0;
    }
    return RemoveName(path, attributes);
}

Status CreateNewFile(const fs::path& file, DWORD access, DWORD share, PinnedWay& way,
                     std::wstring& path, KernelHandle& created) {
    // The order matters: the parent is pinned first, the old name is removed under it, and
    // CREATE_NEW then refuses a name that has reappeared instead of opening whatever stands there.
    if (const Status opened = OpenParent(file, way, path)) return opened;
    if (const Status removed = RemoveWhatStands(path)) return removed;
    created.Reset(CreateFileW(path.c_str(), access, share, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (created.valid()) return 0;
    const DWORD error = GetLastError();
    // A name that still stands, such as a directory left by RemoveWhatStands, is reported as
    // access denied.
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? ERROR_ACCESS_DENIED
                                                                       : static_cast<Status>(error);
}

namespace native {

// A missing file is no error: the result is 0 and the status keeps its default values. The size is
// set only for a regular file.
Status QueryFile(const fs::path& file, Links links, FileStatus& status) {
    status = FileStatus{};
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        return IsMissing(error) ? 0 : static_cast<Status>(error);
    }
    DWORD attributes = data.dwFileAttributes;
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
    std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (links == Links::kNotFollowed) {
            status.type = FileType::kSymlink;
            return 0;
        }
        // Opening without the reparse flag follows the link to its end. A link whose target is
        // gone is reported like a missing file.
        KernelHandle target(OpenPinned(file.native(), false));
        if (!target.valid()) {
            const DWORD error = GetLastError();
            return IsMissing(error) ? 0 : static_cast<Status>(error);
        }
        BY_HANDLE_FILE_INFORMATION information{};
        if (!GetFileInformationByHandle(target.get(), &information))
            return static_cast<Status>(GetLastError());
        attributes = information.dwFileAttributes;
        size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) |
               information.nFileSizeLow;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        status.type = FileType::kDirectory;
    } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        status.type = FileType::kOther;
    } else {
        status.type = FileType::kRegular;
        status.size = size;
    }
    return 0;
}

Status MakeDirectories(const fs::path& directory) {
    if (directory.empty()) return 0;
    const Confinement& confinement = WriteConfinement();
    const std::wstring full = FullPath(directory.native());
    std::vector<std::wstring> rest;
    if (ElementsUnder(confinement.root, full, rest)) {
        // The root itself is never created here.
        if (rest.empty()) return 0;
        const std::wstring last = rest.back();
        rest.pop_back();
        PinnedWay way;
        std::wstring reached;
        // Missing directories on the way are created one by one beneath those already held; the
        // last one follows below, while `way` is still open.
        if (const Status pinned = PinWay(confinement, rest, Walk{true, false}, way, reached))
            return pinned;
        if (!CreateDirectoryW((reached + L"\\" + last).c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            return static_cast<Status>(GetLastError());
        }
        return 0;
    }
    // Outside the root: each ancestor in turn, from the top.
    std::wstring prefix;
    const std::wstring& text = full;
    // Runs one past the end so that the full path is a prefix too. For C:\a\b the prefixes are C:,
    // which is skipped, then C:\a and C:\a\b.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != L'\\' && text[i] != L'/') continue;
        prefix = text.substr(0, i);
        if (prefix.empty() || prefix.back() == L':' || prefix == L"\\" || prefix == L"\\\\")
            continue;
        if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED)
                return static_cast<Status>(error);
            // Access may be denied for an ancestor that already exists, so the refusal counts only
            // when nothing can be found at that name.
            if (error == ERROR_ACCESS_DENIED &&
                GetFileAttributesW(prefix.c_str()) == INVALID_FILE_ATTRIBUTES) {
                return static_cast<Status>(error);
            }
        }
    }
    return 0;
}

Status StaysInside(const fs::path& root, const fs::path& directory, bool& inside) {
    inside = false;
    // A confinement of its own, so the question can be asked about any root without disturbing the
    // one set for writes.
    Confinement confinement{FullPath(root.native()), {}};
    KernelHandle opened(OpenPinned(confinement.root, false));
    if (!opened.valid()) return static_cast<Status>(GetLastError());
    confinement.resolved = FinalPath(opened.get());
    std::vector<std::wstring> rest;
    // Outside by its text alone already answers the question: `inside` stays false and the call
    // succeeds.
    if (!ElementsUnder(confinement.root, FullPath(directory.native()), rest)) return 0;
    PinnedWay way;
    std::wstring reached;
    // The walk stops at the first missing directory, since what does not exist yet holds no link
    // that could lead out. The handles close on return, so the answer describes only the moment of
    // the call.
    inside = PinWay(confinement, rest, Walk{false, true}, way, reached) != kLeadsOut;
    return 0;
}

Status ListDirectory(const fs::path& directory, std::vector<NativeString>& names) {
    names.clear();
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((directory / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return static_cast<Status>(GetLastError());
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    // Read before FindClose, which may overwrite it. ERROR_NO_MORE_FILES is the normal end; after
    // any other error `names` holds the entries found so far.
    const DWORD error = GetLastError();
    FindClose(search);
    return error == ERROR_NO_MORE_FILES ? 0 : static_cast<Status>(error);
}

Status RemoveTree(const fs::path& directory) {
    PinnedWay way;
    std::wstring path;
    // A missing directory on the way means there is no tree to remove, which counts as success.
    if (const Status opened = OpenParent(directory, way, path))
        return IsMissing(static_cast<DWORD>(opened)) ? 0 : opened;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return IsMissing(error) ? 0 : static_cast<Status>(error);
    }
    // A file or a link at the name itself is left standing and reported as success; only a real
    // directory is emptied and removed.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return 0;
    }
    return RemoveTreeAt(path);
}

}  // namespace native
}  // namespace vlto::platform
