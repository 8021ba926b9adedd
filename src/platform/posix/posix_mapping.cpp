// Files mapped into memory on POSIX: the source of a patch, read where it lies, and the
// file a form decodes into, written through its view.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix_files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vlto::platform {

const int kTooLargeToMap = EFBIG;
const int kNotOwnFile = EPERM;

namespace {

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

// A caller that needs to know whether a written view reached its file calls Close itself.
MappedFile::~MappedFile() { (void)Close(); }

Status native::ReleaseMapping(const MappedFile& mapping, std::size_t bytes) {
    if (mapping.data() == nullptr) return 0;
    if (bytes > mapping.size()) bytes = mapping.size();
    const std::size_t whole = bytes - bytes % PageSize();
    // The view's pages are the file's: dirty ones go back to the page cache, not away.
    if (whole != 0 && ::madvise(const_cast<char*>(mapping.data()), whole, MADV_DONTNEED) != 0)
        return errno;
    return 0;
}

Status MappedFile::Close() {
    Status result = 0;
    if (view_ != nullptr && ::munmap(view_, size_) != 0) result = errno;
    view_ = nullptr;
    size_ = 0;
    writable_ = false;
    file_.Reset();
    return result;
}

namespace native {

Status MapForReading(const fs::path& file, std::uint64_t maxBytes, MappedFile& mapping) {
    // What the object held before is given up: only this mapping\'s outcome counts.
    (void)mapping.Close();
    // Opened as InputFile opens a file: never through a link at the name, and never a FIFO
    // or a device.
    FileDescriptor fd;
    struct stat status {};
    if (const Status opened = OpenRegularFileToRead(file, O_NOFOLLOW, fd, status)) return opened;
    // A file cut short while it is mapped faults at the lost pages, and the fault ends the
    // process. Only this user (and root) can cut a file that is this user's own and that
    // nobody else may write; any other file is left to be read some other way.
    if (!IsOwnFile(status)) return kNotOwnFile;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > maxBytes || size > SIZE_MAX) return kTooLargeToMap;
    if (size == 0) return 0;
    // A private view: the process sees the file as it is, and nothing it does reaches the
    // file.
    void* view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (view == MAP_FAILED) return errno;
    mapping.view_ = view;
    mapping.size_ = static_cast<std::size_t>(size);
    return 0;
}

Status MapNewFile(const fs::path& file, std::uint64_t size, MappedFile& mapping) {
    // What the object held before is given up: only this mapping\'s outcome counts.
    (void)mapping.Close();
    if (size > SIZE_MAX) return EFBIG;
    ParentDirectory parent;
    FileDescriptor fd;
    if (const Status created = CreateNewFile(file, O_RDWR | O_NONBLOCK, 0644, parent, fd))
        return created;
    void* view = nullptr;
    Status result = 0;
    if (size != 0) {
        // Every block is taken now: a write to a shared view of a block the disk cannot
        // give would end the process with SIGBUS instead of failing a call.
        result = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size));
        if (result == 0) {
            view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                          MAP_SHARED, fd.get(), 0);
            if (view == MAP_FAILED) result = errno;
        }
    }
    if (result == 0) result = fd.Close();
    if (result != 0) {
        if (view != nullptr && view != MAP_FAILED) ::munmap(view, static_cast<std::size_t>(size));
        ::unlinkat(parent.at(), parent.name.c_str(), 0);
        return result;
    }
    mapping.view_ = size != 0 ? view : nullptr;
    mapping.size_ = static_cast<std::size_t>(size);
    mapping.writable_ = true;
    return 0;
}

}  // namespace native
}  // namespace vlto::platform
