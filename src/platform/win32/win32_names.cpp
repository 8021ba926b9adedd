// Names on Windows: the directories on the way to a name, held open from the confinement
// root for the length of a call so that none can be swapped meanwhile, and judged by
// where a reparse point among them leads; files created new; status queries, directories
// made and trees removed without entering a reparse point.
//
// platform.hpp comes before <windows.h>, as in win32.cpp.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"
#include "platform/win32/win32_files.hpp"

#include <windows.h>

#include <cwctype>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vlto::platform {

const int kLeadsOut = ERROR_NOT_SAME_DEVICE;

NativeString NameKey(const NativeString& name) {
    NativeString key = name;
    while (!key.empty() && (key.back() == L'.' || key.back() == L' ')) key.pop_back();
    // The system's own mapping, not the C library's, which knows ASCII alone.
    if (!key.empty()) CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
    return key;
}

void ForgetProvenAt(const std::wstring& path);

namespace {

// A critical section that lives as long as the process.
class Guard {
public:
    Guard() { InitializeCriticalSection(&section_); }
    ~Guard() { DeleteCriticalSection(&section_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    void Enter() { EnterCriticalSection(&section_); }
    void Leave() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

class Held {
public:
    explicit Held(Guard& guard) : guard_(guard) { guard_.Enter(); }
    ~Held() { guard_.Leave(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    Guard& guard_;
};

using Proven = std::shared_ptr<const ProvenDirectory>;

// More directories than this are judged, and held, for one call each.
constexpr std::size_t kMostProvenDirectories = 4096;

struct Confinement {
    std::wstring root;      // absolute, as given
    std::wstring resolved;  // as the system resolves it
    // The directories under the root already opened and judged in this confinement, by
    // the path they were reached by (the root, then the elements as written): each stays
    // open, shared with nobody for deletion or renaming, so that what was proven about it
    // holds until it is dropped, and the next call on the same way opens nothing. The
    // calls of the transfer threads share it, so it is used under `guard`.
    std::map<std::wstring, Proven> proven;
    bool keeps = false;  // whether `proven` is kept between calls
};

Guard& ConfinementGuard() {
    static Guard guard;
    return guard;
}

Confinement& WriteConfinement() {
    static Confinement confinement;
    return confinement;
}

std::wstring FullPath(const std::wstring& path) {
    const std::wstring named = path.empty() ? L"." : path;
    std::vector<wchar_t> buffer(kMaxPathUnits);
    const DWORD length =
        GetFullPathNameW(named.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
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
    if (length == 0 || length >= buffer.size()) return {};
    std::wstring path(buffer.data(), length);
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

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
    if (!element.empty() && element != L".") elements.push_back(element);
    return elements;
}

bool SameElement(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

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

bool IsMissing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME || error == ERROR_BAD_PATHNAME ||
           error == ERROR_INVALID_DRIVE;
}

// Opens a directory (or the reparse point at its name, with `reparsePoint`) so that it
// cannot be renamed or removed while the handle is open.
HANDLE OpenPinned(const std::wstring& path, bool reparsePoint) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS |
                           (reparsePoint ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                       nullptr);
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
    const std::vector<std::wstring> left = ElementsOf(a);
    const std::vector<std::wstring> right = ElementsOf(b);
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (!SameElement(left[i], right[i])) return false;
    return true;
}

std::wstring DirectoryPart(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

std::wstring NamePart(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

struct Walk {
    bool make = false;
    bool stopAtMissing = false;
};

Proven FindProven(Confinement& confinement, const std::wstring& key) {
    if (!confinement.keeps) return nullptr;
    Held held(ConfinementGuard());
    const auto found = confinement.proven.find(key);
    return found == confinement.proven.end() ? nullptr : found->second;
}

// Keeps `directory` for the calls to come, unless another thread has kept the same one
// meanwhile: the one kept is returned.
Proven KeepProven(Confinement& confinement, const std::wstring& key, Proven directory) {
    if (!confinement.keeps) return directory;
    Held held(ConfinementGuard());
    if (confinement.proven.size() >= kMostProvenDirectories) return directory;
    return confinement.proven.emplace(key, std::move(directory)).first->second;
}

// Opens every directory of `elements` from the root and keeps them open in `way`, each
// from the path the system resolved the one before to. A directory whose resolved path is
// not the one it was opened by is reached through a link (a symbolic link or a junction,
// or, under Wine, a Unix link that it shows as the directory itself): the directory it
// leads to must lie within the root. `reached` is the resolved path of the last directory.
// A directory this confinement has already opened and judged is taken as it was: it has
// been held open since, so nobody could rename it or put a link in its place.
Status PinWay(Confinement& confinement, const std::vector<std::wstring>& elements,
              const Walk& how, PinnedWay& way, std::wstring& reached) {
    way.directories.clear();
    std::wstring key = confinement.root;
    Proven root = FindProven(confinement, key);
    if (root == nullptr) {
        auto opened = std::make_shared<ProvenDirectory>();
        opened->handle.Reset(OpenPinned(confinement.root, false));
        if (!opened->handle.valid()) return static_cast<Status>(GetLastError());
        opened->resolved = confinement.resolved.empty() ? confinement.root : confinement.resolved;
        root = KeepProven(confinement, key, std::move(opened));
    }
    std::wstring current = root->resolved;
    way.directories.push_back(std::move(root));
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::wstring nextKey = key + L"\\" + elements[i];
        if (Proven known = FindProven(confinement, nextKey)) {
            current = known->resolved;
            way.directories.push_back(std::move(known));
            key = nextKey;
            continue;
        }
        const std::wstring next = current + L"\\" + elements[i];
        auto opened = std::make_shared<ProvenDirectory>();
        opened->handle.Reset(OpenPinned(next, false));
        if (!opened->handle.valid()) {
            const DWORD error = GetLastError();
            if (!IsMissing(error)) return static_cast<Status>(error);
            if (how.stopAtMissing) break;
            if (!how.make) return static_cast<Status>(error);
            if (!CreateDirectoryW(next.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                return static_cast<Status>(GetLastError());
            --i;
            continue;
        }
        BY_HANDLE_FILE_INFORMATION information{};
        if (!GetFileInformationByHandle(opened->handle.get(), &information))
            return static_cast<Status>(GetLastError());
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return static_cast<Status>(ERROR_PATH_NOT_FOUND);
        const std::wstring final = FinalPath(opened->handle.get());
        if (!final.empty() && !SamePath(final, next)) {
            std::vector<std::wstring> rest;
            if (!ElementsUnder(confinement.root, final, rest) &&
                !ElementsUnder(confinement.resolved, final, rest)) {
                return kLeadsOut;
            }
        }
        opened->resolved = final.empty() ? next : final;
        current = opened->resolved;
        way.directories.push_back(KeepProven(confinement, nextKey, std::move(opened)));
        key = nextKey;
    }
    reached = current;
    return 0;
}

// A name beside `path` that nothing else uses, for a file this process makes new.
std::wstring UniqueBeside(const std::wstring& path) {
    static LONG counter = 0;
    return path + L".vlto-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(InterlockedIncrement(&counter));
}

// Puts an empty file of this process's own at `path`, by a rename over whatever entry
// stands there: a link is replaced as a name and what it leads to is never opened. Under
// Wine this is the only way to remove a Unix link, whose deletion deletes its target.
Status PutOwnFileAt(const std::wstring& path) {
    const std::wstring own = UniqueBeside(path);
    {
        KernelHandle created(CreateFileW(own.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!created.valid()) return static_cast<Status>(GetLastError());
    }
    if (!MoveFileExW(own.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = GetLastError();
        DeleteFileW(own.c_str());
        return static_cast<Status>(error);
    }
    return 0;
}

// Removes the entry at `path`, a file or a link of any kind, never what a link leads to.
Status RemoveEntry(const std::wstring& path, DWORD attributes) {
    // What a directory's name led to is no longer kept open once the name goes.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) ForgetProvenAt(path);
    if (const Status replaced = PutOwnFileAt(path)) {
        // A link to a directory that is a real reparse point cannot be renamed over by a
        // file; removing it removes the link alone.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return replaced;
        const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                                 ? RemoveDirectoryW(path.c_str())
                                 : DeleteFileW(path.c_str());
        return removed ? 0 : static_cast<Status>(GetLastError());
    }
    if (DeleteFileW(path.c_str())) return 0;
    const DWORD error = GetLastError();
    return IsMissing(error) ? 0 : static_cast<Status>(error);
}

// Whether `directory` can be opened, and the path the system resolves it to (empty when
// it does not say). Within the confinement the kept directories answer.
bool ResolveDirectory(const std::wstring& directory, std::wstring& resolved) {
    Confinement& confinement = WriteConfinement();
    std::vector<std::wstring> rest;
    if (confinement.keeps && ElementsUnder(confinement.root, FullPath(directory), rest)) {
        PinnedWay way;
        if (PinWay(confinement, rest, Walk{}, way, resolved) == 0) return true;
    }
    KernelHandle opened(OpenPinned(directory, false));
    if (!opened.valid()) return false;
    resolved = FinalPath(opened.get());
    return true;
}

// Whether the directory at `path`, open as `opened`, is reached through a link: its
// resolved path is not its directory's resolved path and its name.
bool ReachedThroughALink(const std::wstring& path, HANDLE opened) {
    const std::wstring final = FinalPath(opened);
    if (final.empty()) return false;
    std::wstring holder;
    if (!ResolveDirectory(DirectoryPart(path), holder)) return true;
    return !holder.empty() && !SamePath(final, holder + L"\\" + NamePart(path));
}

// Removes what is in `directory`, then the directory; a link on the way, a reparse point
// or what Wine shows as a directory, is removed as a name and never entered.
Status RemoveTreeAt(const std::wstring& directory) {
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
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            ReachedThroughALink(directory, pinned.get())) {
            pinned.Reset();
            return RemoveEntry(directory, information.dwFileAttributes);
        }
        const std::wstring resolved = FinalPath(pinned.get());
        const std::wstring base = resolved.empty() ? directory : resolved;
        // The whole listing is read before anything in it goes: a search that goes on
        // while its directory's entries are removed skips some of them (Wine's does), and
        // the directory would stay with those.
        std::vector<std::pair<std::wstring, DWORD>> entries;
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW((base + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name != L"." && name != L"..") entries.emplace_back(name, found.dwFileAttributes);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        for (const auto& [name, attributes] : entries) {
            const std::wstring path = base + L"\\" + name;
            Status removed = 0;
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                removed = RemoveTreeAt(path);
            } else {
                removed = RemoveEntry(path, attributes);
            }
            if (first == 0) first = removed;
        }
    }
    // Judging the entries above kept the way to them open again, this directory's own
    // among them, and a directory held open is not removed from its parent: all of it is
    // let go first.
    ForgetProvenAt(directory);
    if (!RemoveDirectoryW(directory.c_str())) {
        const DWORD error = GetLastError();
        if (!IsMissing(error) && first == 0) first = static_cast<Status>(error);
    }
    return first;
}

}  // namespace

void ForgetProvenAt(const std::wstring& path) {
    Confinement& confinement = WriteConfinement();
    if (!confinement.keeps) return;
    Held held(ConfinementGuard());
    std::vector<std::wstring> rest;
    for (auto it = confinement.proven.begin(); it != confinement.proven.end();) {
        if (ElementsUnder(path, it->first, rest) || ElementsUnder(path, it->second->resolved, rest)) {
            it = confinement.proven.erase(it);
        } else {
            ++it;
        }
    }
}

void ForgetProvenDirectories() {
    std::map<std::wstring, Proven> dropped;
    Held held(ConfinementGuard());
    dropped.swap(WriteConfinement().proven);
}

void ConfineWritesTo(const fs::path& root) {
    EndWriteConfinement();
    Confinement& confinement = WriteConfinement();
    confinement.root = FullPath(root.native());
    KernelHandle opened(OpenPinned(confinement.root, false));
    if (opened.valid()) confinement.resolved = FinalPath(opened.get());
    confinement.keeps = true;
}

void EndWriteConfinement() {
    Confinement& confinement = WriteConfinement();
    std::map<std::wstring, Proven> dropped;
    {
        Held held(ConfinementGuard());
        dropped.swap(confinement.proven);
        confinement.keeps = false;
    }
    confinement.root.clear();
    confinement.resolved.clear();
}

Status OpenParent(const fs::path& file, PinnedWay& way, std::wstring& path) {
    way.directories.clear();
    Confinement& confinement = WriteConfinement();
    const std::wstring full = FullPath(file.native());
    std::vector<std::wstring> rest;
    if (!ElementsUnder(confinement.root, full, rest) || rest.empty()) {
        path = file.native();
        return 0;
    }
    const std::wstring name = rest.back();
    rest.pop_back();
    std::wstring directory;
    if (const Status pinned = PinWay(confinement, rest, Walk{}, way, directory)) return pinned;
    path = directory + L"\\" + name;
    return 0;
}

bool LeadsElsewhere(const std::wstring& path, HANDLE opened) {
    return ReachedThroughALink(path, opened);
}

Status RemoveWhatStands(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return IsMissing(error) ? 0 : static_cast<Status>(error);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        // A directory stays, unless it is a link that Wine shows as one.
        KernelHandle opened(OpenPinned(path, false));
        if (!opened.valid() || !ReachedThroughALink(path, opened.get())) return 0;
    }
    return RemoveEntry(path, attributes);
}

Status CreateNewFile(const fs::path& file, DWORD access, DWORD share, PinnedWay& way,
                     std::wstring& path, KernelHandle& created) {
    if (const Status opened = OpenParent(file, way, path)) return opened;
    // Where the name is free, the file is made there: CREATE_NEW opens nothing that
    // stands at a name, a link included.
    // A new file at the name has not been flushed, whatever stood there before.
    TakeFlushed(path);
    created.Reset(CreateFileW(path.c_str(), access, share | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (created.valid()) return 0;
    const DWORD taken = GetLastError();
    if (taken != ERROR_FILE_EXISTS && taken != ERROR_ALREADY_EXISTS && taken != ERROR_ACCESS_DENIED)
        return static_cast<Status>(taken);
    // Otherwise it is made under a name of its own, then renamed over whatever stands at
    // the name, so that a link there is replaced as a name and nothing is ever written
    // through it. The handle lets the rename happen and keeps naming the file after it.
    const std::wstring own = UniqueBeside(path);
    created.Reset(CreateFileW(own.c_str(), access, share | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!created.valid()) return static_cast<Status>(GetLastError());
    if (!MoveFileExW(own.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = GetLastError();
        created.Reset();
        DeleteFileW(own.c_str());
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return ERROR_ACCESS_DENIED;
        return static_cast<Status>(error);
    }
    return 0;
}

Status CopyToNewFile(const fs::path& from, const fs::path& to) {
    PinnedWay way;
    std::wstring path;
    if (const Status opened = OpenParent(to, way, path)) return opened;
    const std::wstring own = UniqueBeside(path);
    if (!CopyFileW(from.c_str(), own.c_str(), TRUE)) return static_cast<Status>(GetLastError());
    if (!MoveFileExW(own.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = GetLastError();
        DeleteFileW(own.c_str());
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return ERROR_ACCESS_DENIED;
        return static_cast<Status>(error);
    }
    return 0;
}

namespace native {

Status QueryFile(const fs::path& file, Links links, FileStatus& status) {
    status = FileStatus{};
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        return IsMissing(error) ? 0 : static_cast<Status>(error);
    }
    DWORD attributes = data.dwFileAttributes;
    std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (links == Links::kNotFollowed) {
            status.type = FileType::kSymlink;
            return 0;
        }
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
    Confinement& confinement = WriteConfinement();
    const std::wstring full = FullPath(directory.native());
    std::vector<std::wstring> rest;
    if (ElementsUnder(confinement.root, full, rest)) {
        if (rest.empty()) return 0;
        const std::wstring last = rest.back();
        rest.pop_back();
        PinnedWay way;
        std::wstring reached;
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
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != L'\\' && text[i] != L'/') continue;
        prefix = text.substr(0, i);
        if (prefix.empty() || prefix.back() == L':' || prefix == L"\\" || prefix == L"\\\\")
            continue;
        if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED)
                return static_cast<Status>(error);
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
    const std::wstring full = FullPath(root.native());
    std::vector<std::wstring> rest;
    PinnedWay way;
    std::wstring reached;
    // Within the confinement its kept directories answer; they cannot have changed since
    // they were judged.
    Confinement& confined = WriteConfinement();
    if (confined.keeps && SamePath(full, confined.root)) {
        if (const Status opened = PinWay(confined, {}, Walk{}, way, reached)) return opened;
        if (!ElementsUnder(confined.root, FullPath(directory.native()), rest)) return 0;
        inside = PinWay(confined, rest, Walk{false, true}, way, reached) != kLeadsOut;
        return 0;
    }
    Confinement confinement;
    confinement.root = full;
    KernelHandle opened(OpenPinned(confinement.root, false));
    if (!opened.valid()) return static_cast<Status>(GetLastError());
    confinement.resolved = FinalPath(opened.get());
    if (!ElementsUnder(confinement.root, FullPath(directory.native()), rest)) return 0;
    inside = PinWay(confinement, rest, Walk{false, true}, way, reached) != kLeadsOut;
    return 0;
}

Status LongName(const fs::path& file, NativeString& name) {
    name = file.filename().native();
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(file.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return IsMissing(error) ? 0 : static_cast<Status>(error);
    }
    FindClose(search);
    name = found.cFileName;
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
    const DWORD error = GetLastError();
    FindClose(search);
    return error == ERROR_NO_MORE_FILES ? 0 : static_cast<Status>(error);
}

Status RemoveTree(const fs::path& directory) {
    PinnedWay way;
    std::wstring path;
    if (const Status opened = OpenParent(directory, way, path))
        return IsMissing(static_cast<DWORD>(opened)) ? 0 : opened;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return IsMissing(error) ? 0 : static_cast<Status>(error);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return 0;
    }
    {
        KernelHandle opened(OpenPinned(path, false));
        if (opened.valid() && ReachedThroughALink(path, opened.get())) return 0;
    }
    return RemoveTreeAt(path);
}

}  // namespace native
}  // namespace vlto::platform
