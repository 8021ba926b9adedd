// The classes that hold an open file do their system calls through the call table, so
// that a test can fail a read, a lock or a release of mapped memory inside the process.
#include "platform/platform.hpp"

namespace vlto::platform {

Status InputFile::Open(const fs::path& file) {
    file_.Reset();
    return Calls().OpenInput(file, file_);
}

Status InputFile::Read(char* buffer, std::size_t size, std::size_t& received) {
    received = 0;
    return Calls().ReadInput(file_, buffer, size, received);
}

Status InputFile::Size(std::uint64_t& size) {
    size = 0;
    return Calls().InputSize(file_, size);
}

Status ExclusiveLock::Acquire(const fs::path& lockFile) {
    return Calls().AcquireLock(lockFile, lockFile_);
}

Status MappedFile::Release(std::size_t bytes) const {
    return Calls().ReleaseMapping(*this, bytes);
}

}  // namespace vlto::platform
