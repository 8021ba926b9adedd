// Names on POSIX: the directories on the way to a name, opened from the confinement root
// without following links that lead out; files created new; status queries, directories
// made and trees removed, each by descriptor.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vlto::platform {

const int kLeadsOut = EXDEV;

NativeString NameKey(const NativeString& name) { return name; }

namespace {

// More links than this on the way to one name is a loop, as the kernel counts them.
constexpr int kMaxLinksOnTheWay = 40;
// The directories a confinement keeps open, and how many it may set aside after finding
// them swapped, before it opens every directory afresh on every call: a bound on the
// descriptors it holds, well below the process's limit beside the transfers' files.
constexpr std::size_t kMaxKeptDirectories = 128;
constexpr std::size_t kMaxRetiredDirectories = 64;

// A directory under the confinement root opened by a walk that met no link, kept open for
// the pass, with the device and inode of each directory on its way: it is used again only
// while each of them still stands at its name, a directory and no link.
struct KeptDirectory {
    FileDescriptor directory;
    std::vector<std::pair<dev_t, ino_t>> way;
};

// The root that writes are held to, as given (made absolute) and as the system resolves
// it, open; the working directory when the confinement began; and the directories kept
// open under the root, by their path from it ("a/b"). Empty until ConfineWritesTo.
struct Confinement {
    fs::path root;
    std::string resolved;
    std::string workingDirectory;
    FileDescriptor rootDirectory;
    std::unordered_map<std::string, KeptDirectory> kept;
    // Found swapped and no longer used, but open until the confinement ends: a caller may
    // still hold one for the call it is in.
    std::vector<FileDescriptor> retired;
};

Confinement& WriteConfinement() {
    static Confinement confinement;
    return confinement;
}

std::vector<std::string> ElementsOf(const fs::path& path) {
    std::vector<std::string> elements;
    for (const fs::path& element : path) {
        const std::string& text = element.native();
        if (text.empty() || text == "/" || text == ".") continue;
        elements.push_back(text);
    }
    return elements;
}

// The elements of `path` after `root`, when `path` (as written) lies under it.
bool ElementsUnder(const fs::path& root, const fs::path& path, std::vector<std::string>& rest) {
    const std::vector<std::string> rootElements = ElementsOf(root);
    const std::vector<std::string> elements = ElementsOf(path);
    if (elements.size() < rootElements.size()) return false;
    for (std::size_t i = 0; i < rootElements.size(); ++i)
        if (elements[i] != rootElements[i]) return false;
    rest.assign(elements.begin() + static_cast<std::ptrdiff_t>(rootElements.size()),
                elements.end());
    return true;
}

// The working directory as the system gives it; while a confinement lasts, the one it
// began in (the updater never changes it), so that a relative name costs no call.
fs::path WorkingDirectory() {
    const Confinement& confinement = WriteConfinement();
    if (!confinement.workingDirectory.empty()) return fs::path(confinement.workingDirectory);
    boost::system::error_code error;
    return fs::current_path(error);
}

fs::path Absolute(const fs::path& path) {
    const fs::path named = path.empty() ? fs::path(".") : path;
    if (named.is_absolute()) return named.lexically_normal();
    return (WorkingDirectory() / named).lexically_normal();
}

std::string Resolved(const fs::path& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return {};
    return buffer;
}

// Where a walk starts: a root as given and as resolved; with `confinement`, the
// confinement's own, whose open root and kept directories the walk uses.
struct WalkRoot {
    const fs::path* root;
    const std::string* resolved;
    Confinement* confinement = nullptr;
};

// The path of `elements` from the root ("a/b"), when it is one a directory can be kept
// under: no ".." in it.
bool KeyOf(const std::vector<std::string>& elements, std::string& key) {
    key.clear();
    for (const std::string& element : elements) {
        if (element == "..") return false;
        if (!key.empty()) key += '/';
        key += element;
    }
    return !key.empty();
}

// The kept directory at `key`, when each directory on its way still stands at its name:
// a directory, no link, the same one. One that does not is set aside.
int KeptDirectoryAt(Confinement& confinement, const std::string& key) {
    const auto found = confinement.kept.find(key);
    if (found == confinement.kept.end()) return -1;
    const KeptDirectory& kept = found->second;
    std::size_t end = 0;
    for (const auto& [device, inode] : kept.way) {
        end = key.find('/', end + 1);
        const std::string prefix = key.substr(0, end);
        struct stat status {};
        if (::fstatat(confinement.rootDirectory.get(), prefix.c_str(), &status,
                      AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(status.st_mode) || status.st_dev != device || status.st_ino != inode) {
            confinement.retired.push_back(std::move(found->second.directory));
            confinement.kept.erase(found);
            return -1;
        }
    }
    return kept.directory.get();
}

// Keeps the directory a link-free walk of `key` opened, `opened` being every directory on
// its way; false when it cannot be kept, and `opened` is left as it was.
bool KeepDirectory(Confinement& confinement, const std::string& key,
                   std::vector<FileDescriptor>& opened, int& reached) {
    if (confinement.kept.size() >= kMaxKeptDirectories ||
        confinement.retired.size() >= kMaxRetiredDirectories) {
        return false;
    }
    KeptDirectory kept;
    for (const FileDescriptor& directory : opened) {
        struct stat status {};
        if (::fstat(directory.get(), &status) != 0) return false;
        kept.way.emplace_back(status.st_dev, status.st_ino);
    }
    kept.directory = std::move(opened.back());
    reached = kept.directory.get();
    confinement.kept[key] = std::move(kept);
    return true;
}

// Opens the directories `elements` from the root, one by one, each O_NOFOLLOW from the
// one before. A link on the way is read and its target walked instead, from the directory
// that holds it or, for an absolute one, from the root, when it names a place under the
// root; one that leads out ends the walk with kLeadsOut. `reached` is the last directory
// opened; `missing` is how many elements were not there (only with `stopAtMissing`;
// otherwise a missing one is made when `make`, or fails with ENOENT). Under the
// confinement's root a directory reached without a link is kept for the next walk to it.
struct Walk {
    bool make = false;
    bool stopAtMissing = false;
};

Status WalkFrom(const WalkRoot& from, const std::vector<std::string>& elements,
                const Walk& how, ParentDirectory& reached, std::size_t& missing) {
    missing = 0;
    reached.directory.Reset();
    reached.kept = -1;
    Confinement* confinement =
        from.confinement != nullptr && from.confinement->rootDirectory.valid() ? from.confinement
                                                                               : nullptr;
    FileDescriptor ownRoot;
    int root = -1;
    if (confinement != nullptr) {
        root = confinement->rootDirectory.get();
    } else {
        ownRoot.Reset(::open(from.root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!ownRoot.valid()) return errno;
        root = ownRoot.get();
    }
    std::string key;
    const bool keepable = confinement != nullptr && KeyOf(elements, key);
    if (keepable) {
        const int kept = KeptDirectoryAt(*confinement, key);
        if (kept >= 0) {
            reached.kept = kept;
            return 0;
        }
    }
    // The directories opened after the root, in order.
    std::vector<FileDescriptor> opened;
    std::deque<std::string> pending(elements.begin(), elements.end());
    int links = 0;
    while (!pending.empty()) {
        const std::string element = pending.front();
        pending.pop_front();
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            if (opened.empty()) return kLeadsOut;
            opened.pop_back();
            continue;
        }
        const int at = opened.empty() ? root : opened.back().get();
        FileDescriptor next(
            ::openat(at, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.valid()) {
            opened.push_back(std::move(next));
            continue;
        }
        const int error = errno;
        if (error == ENOENT) {
            if (how.stopAtMissing) {
                missing = pending.size() + 1;
                break;
            }
            if (!how.make) return ENOENT;
            if (::mkdirat(at, element.c_str(), 0777) != 0 && errno != EEXIST) return errno;
            pending.push_front(element);
            continue;
        }
        if (error != ENOTDIR && error != ELOOP) return error;
        // O_PATH | O_DIRECTORY | O_NOFOLLOW refuses a link with ENOTDIR: a link is the
        // one case that reads.
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(at, element.c_str(), target, sizeof target);
        if (length < 0) return error;
        if (static_cast<std::size_t>(length) >= sizeof target) return ENAMETOOLONG;
        if (++links > kMaxLinksOnTheWay) return ELOOP;
        const fs::path linked(std::string(target, static_cast<std::size_t>(length)));
        std::vector<std::string> through;
        if (linked.is_absolute()) {
            const fs::path normal = linked.lexically_normal();
            if (!ElementsUnder(*from.root, normal, through) &&
                (from.resolved->empty() ||
                 !ElementsUnder(fs::path(*from.resolved), normal, through))) {
                return kLeadsOut;
            }
            opened.clear();
        } else {
            through = ElementsOf(linked);
            // ".." stays an element: it leaves the directory that holds the link.
        }
        pending.insert(pending.begin(), through.begin(), through.end());
    }
    if (opened.empty()) {
        if (ownRoot.valid()) {
            reached.directory = std::move(ownRoot);
        } else {
            reached.kept = root;
        }
        return 0;
    }
    if (keepable && links == 0 && missing == 0 &&
        KeepDirectory(*confinement, key, opened, reached.kept)) {
        return 0;
    }
    reached.directory = std::move(opened.back());
    return 0;
}

// The confinement's root to walk from, when `absolute` lies under it: `rest` is the way.
bool UnderConfinement(const fs::path& absolute, std::vector<std::string>& rest) {
    const Confinement& confinement = WriteConfinement();
    return !confinement.root.empty() && ElementsUnder(confinement.root, absolute, rest);
}

// The directory that holds `file`, opened as the confinement says, and its last name.
// A name outside the confinement root has its directory opened as it is written.
Status OpenParentDirectory(const fs::path& file, bool make, ParentDirectory& parent) {
    parent.directory.Reset();
    parent.kept = -1;
    parent.name = file.filename().native();
    if (parent.name.empty() || parent.name == "." || parent.name == "..") return EINVAL;
    Confinement& confinement = WriteConfinement();
    std::vector<std::string> rest;
    if (UnderConfinement(Absolute(file), rest) && !rest.empty()) {
        rest.pop_back();
        std::size_t missing = 0;
        return WalkFrom(WalkRoot{&confinement.root, &confinement.resolved, &confinement}, rest,
                        Walk{make, false}, parent, missing);
    }
    if (make && !file.parent_path().empty()) {
        if (const Status made = native::MakeDirectories(file.parent_path())) return made;
    }
    parent.name = file.native();
    return 0;
}

FileType TypeOf(mode_t mode) {
    if (S_ISREG(mode)) return FileType::kRegular;
    if (S_ISDIR(mode)) return FileType::kDirectory;
    if (S_ISLNK(mode)) return FileType::kSymlink;
    return FileType::kOther;
}

}  // namespace

// Removes everything in the directory `name` of `at`, then the directory, never
// following a link: whatever is no directory when it is opened is removed as a name.
Status RemoveTreeAt(int at, const std::string& name) {
    FileDescriptor directory(
        ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) {
        if (errno == ENOTDIR || errno == ELOOP)
            return ::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
        return errno == ENOENT ? 0 : errno;
    }
    std::vector<std::string> names;
    {
        const int listed = ::dup(directory.get());
        if (listed < 0) return errno;
        DIR* stream = ::fdopendir(listed);
        if (stream == nullptr) {
            ::close(listed);
            return errno;
        }
        while (const dirent* entry = ::readdir(stream)) {
            const std::string entryName = entry->d_name;
            if (entryName != "." && entryName != "..") names.push_back(entryName);
        }
        ::closedir(stream);
    }
    Status first = 0;
    for (const std::string& entryName : names) {
        struct stat status {};
        Status removed = 0;
        if (::fstatat(directory.get(), entryName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            removed = errno == ENOENT ? 0 : errno;
        } else if (S_ISDIR(status.st_mode)) {
            removed = RemoveTreeAt(directory.get(), entryName);
        } else if (::unlinkat(directory.get(), entryName.c_str(), 0) != 0 && errno != ENOENT) {
            removed = errno;
        }
        if (first == 0) first = removed;
    }
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0)
        first = errno;
    return first;
}


void ConfineWritesTo(const fs::path& root) {
    Confinement& confinement = WriteConfinement();
    confinement = Confinement{};
    boost::system::error_code error;
    const fs::path working = fs::current_path(error);
    confinement.root = Absolute(root);
    confinement.resolved = Resolved(confinement.root);
    // The root is opened once: a walk starts from this descriptor, so that only the
    // directories under it are looked up by name at each call.
    confinement.rootDirectory.Reset(
        ::open(confinement.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!error) confinement.workingDirectory = working.native();
}

void EndWriteConfinement() {
    WriteConfinement() = Confinement{};
}

Status OpenParent(const fs::path& file, ParentDirectory& parent) {
    return OpenParentDirectory(file, false, parent);
}

Status OpenParents(const fs::path& firstFile, const fs::path& secondFile, ParentDirectory& first,
                   ParentDirectory& second) {
    if (const Status opened = OpenParent(firstFile, first)) return opened;
    const std::string name = secondFile.filename().native();
    if (first.at() != AT_FDCWD && firstFile.parent_path().native() == secondFile.parent_path().native() &&
        !name.empty() && name != "." && name != "..") {
        second.directory.Reset();
        second.kept = first.at();
        second.name = name;
        return 0;
    }
    return OpenParent(secondFile, second);
}

Status CreateNewFile(const fs::path& file, int access, mode_t mode, ParentDirectory& parent,
                     FileDescriptor& created) {
    if (const Status opened = OpenParent(file, parent)) return opened;
    const int at = parent.at();
    const char* name = parent.name.c_str();
    const int flags = access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    created.Reset(::openat(at, name, flags, mode));
    if (created.valid()) return 0;
    if (errno != EEXIST) return errno;
    // Whatever stands at the name goes, a link or a device as much as a file: the new
    // file must be the one this call makes. A directory stays (unlink refuses it with
    // EISDIR), and fails the call.
    if (::unlinkat(at, name, 0) != 0 && errno != ENOENT) return errno;
    created.Reset(::openat(at, name, flags, mode));
    return created.valid() ? 0 : errno;
}

namespace native {

Status QueryFile(const fs::path& file, Links links, FileStatus& status) {
    status = FileStatus{};
    struct stat found {};
    const int result = links == Links::kFollowed ? ::stat(file.c_str(), &found)
                                                 : ::lstat(file.c_str(), &found);
    if (result != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    status.type = TypeOf(found.st_mode);
    if (status.type == FileType::kRegular) {
        status.size = static_cast<std::uint64_t>(found.st_size);
        status.executable = (found.st_mode & S_IXUSR) != 0;
    }
    return 0;
}

Status MakeDirectories(const fs::path& directory) {
    if (directory.empty()) return 0;
    Confinement& confinement = WriteConfinement();
    std::vector<std::string> rest;
    const fs::path absolute = Absolute(directory);
    static const fs::path systemRoot("/");
    static const std::string systemRootResolved("/");
    WalkRoot from{&confinement.root, &confinement.resolved, &confinement};
    if (!UnderConfinement(absolute, rest)) {
        from = WalkRoot{&systemRoot, &systemRootResolved, nullptr};
        rest = ElementsOf(absolute);
    }
    if (rest.empty()) return 0;
    // The last name counts as made whatever stands there.
    const std::string last = rest.back();
    rest.pop_back();
    ParentDirectory parent;
    std::size_t missing = 0;
    if (const Status walked = WalkFrom(from, rest, Walk{true, false}, parent, missing))
        return walked;
    if (::mkdirat(parent.at(), last.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    return 0;
}

Status StaysInside(const fs::path& root, const fs::path& directory, bool& inside) {
    inside = false;
    Confinement& confinement = WriteConfinement();
    const fs::path absoluteRoot = Absolute(root);
    // The confinement's own root is judged from its open descriptor and kept directories;
    // any other is opened and resolved for this call.
    const bool confined = confinement.rootDirectory.valid() && absoluteRoot == confinement.root;
    std::string resolved;
    if (!confined) {
        const FileDescriptor rootDirectory(
            ::open(absoluteRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!rootDirectory.valid()) return errno;
        resolved = Resolved(absoluteRoot);
    }
    const WalkRoot from = confined
                              ? WalkRoot{&confinement.root, &confinement.resolved, &confinement}
                              : WalkRoot{&absoluteRoot, &resolved, nullptr};
    std::vector<std::string> rest;
    if (!ElementsUnder(absoluteRoot, Absolute(directory), rest)) return 0;
    ParentDirectory reached;
    std::size_t missing = 0;
    const Status walked = WalkFrom(from, rest, Walk{false, true}, reached, missing);
    // A file on the way is no way out: what meets it fails on its own.
    inside = walked != kLeadsOut && walked != ELOOP;
    return 0;
}

Status LongName(const fs::path& file, NativeString& name) {
    name = file.filename().native();
    return 0;
}

Status ListDirectory(const fs::path& directory, std::vector<NativeString>& names) {
    names.clear();
    DIR* stream = ::opendir(directory.empty() ? "." : directory.c_str());
    if (stream == nullptr) return errno;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const Status read = errno;
    ::closedir(stream);
    return read;
}

Status RemoveTree(const fs::path& directory) {
    ParentDirectory parent;
    if (const Status opened = OpenParent(directory, parent)) return opened == ENOENT ? 0 : opened;
    struct stat status {};
    if (::fstatat(parent.at(), parent.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(status.st_mode)) return 0;
    return RemoveTreeAt(parent.at(), parent.name);
}

}  // namespace native
}  // namespace vlto::platform
