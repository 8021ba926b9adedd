// Files mapped into memory on Windows: the source of a patch, read where it lies, and the
// file a form decodes into, written through its view.
//
// platform.hpp comes before <windows.h>, as in win32.cpp.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"
#include "platform/win32/win32_files.hpp"

#include <windows.h>

#include <cstdint>

namespace vlto::platform {

const int kTooLargeToMap = ERROR_FILE_TOO_LARGE;
// Never returned here: the view itself keeps others from changing the file (platform.hpp).
const int kNotOwnFile = ERROR_NOT_OWNER;

namespace {

HANDLE AsHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t AsValue(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

}  // namespace

// A caller that needs to know whether a written view reached its file calls Close itself.
MappedFile::~MappedFile() { (void)Close(); }

Status native::ReleaseMapping(const MappedFile& mapping, std::size_t bytes) {
    if (mapping.data() == nullptr || bytes == 0) return 0;
    if (bytes > mapping.size()) bytes = mapping.size();
    // On pages that are not locked it fails with ERROR_NOT_LOCKED, having taken them out
    // of the working set: that is all that is asked of it.
    if (VirtualUnlock(const_cast<char*>(mapping.data()), bytes)) return 0;
    const Status failed = static_cast<Status>(GetLastError());
    return failed == ERROR_NOT_LOCKED ? 0 : failed;
}

Status MappedFile::Close() {
    Status result = 0;
    if (view_ != nullptr && !UnmapViewOfFile(view_)) result = static_cast<Status>(GetLastError());
    if (section_ != 0 && !CloseHandle(AsHandle(section_)) && result == 0)
        result = static_cast<Status>(GetLastError());
    view_ = nullptr;
    size_ = 0;
    writable_ = false;
    section_ = 0;
    file_.Reset();
    return result;
}

namespace native {

Status MapForReading(const fs::path& file, std::uint64_t maxBytes, MappedFile& mapping) {
    // What the object held before is given up: only this mapping\'s outcome counts.
    (void)mapping.Close();
    // Shared for reading only: while the view stands nobody may write the file, which a
    // view of a file being changed would see, nor delete or rename it.
    KernelHandle opened(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!opened.valid()) return static_cast<Status>(GetLastError());
    if (GetFileType(opened.get()) != FILE_TYPE_DISK) return ERROR_INVALID_PARAMETER;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(opened.get(), &information))
        return static_cast<Status>(GetLastError());
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_ACCESS_DENIED;
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        LeadsElsewhere(file.native(), opened.get())) {
        return ERROR_CANT_RESOLVE_FILENAME;
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (size > maxBytes || size > SIZE_MAX) return kTooLargeToMap;
    if (size != 0) {
        KernelHandle section(CreateFileMappingW(opened.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
        if (!section.valid()) return static_cast<Status>(GetLastError());
        void* view = MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
        if (view == nullptr) return static_cast<Status>(GetLastError());
        mapping.view_ = view;
        mapping.size_ = static_cast<std::size_t>(size);
        mapping.section_ = AsValue(section.Release());
    }
    mapping.file_.Reset(AsValue(opened.Release()));
    return 0;
}

Status MapNewFile(const fs::path& file, std::uint64_t size, MappedFile& mapping) {
    // What the object held before is given up: only this mapping\'s outcome counts.
    (void)mapping.Close();
    if (size > SIZE_MAX) return ERROR_FILE_TOO_LARGE;
    PinnedWay way;
    std::wstring path;
    KernelHandle created;
    if (const Status made =
            CreateNewFile(file, GENERIC_READ | GENERIC_WRITE, 0, way, path, created)) {
        return made;
    }
    const auto fail = [&](DWORD error) {
        // The error that ended the mapping is the result, not what its undoing meets.
        (void)mapping.Close();
        created.Reset();
        DeleteFileW(path.c_str());
        return static_cast<Status>(error);
    };
    if (size == 0) {
        mapping.file_.Reset(AsValue(created.Release()));
        mapping.writable_ = true;
        return 0;
    }
    // The file's end set before the view: its space is the disk's answer now, and not an
    // in-page error at some write to the view.
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(created.get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(created.get()))
        return fail(GetLastError());
    KernelHandle section(CreateFileMappingW(created.get(), nullptr, PAGE_READWRITE,
                                            static_cast<DWORD>(size >> 32),
                                            static_cast<DWORD>(size & 0xFFFFFFFFu), nullptr));
    if (!section.valid()) return fail(GetLastError());
    void* view = MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
    if (view == nullptr) return fail(GetLastError());
    mapping.view_ = view;
    mapping.size_ = static_cast<std::size_t>(size);
    mapping.writable_ = true;
    mapping.section_ = AsValue(section.Release());
    mapping.file_.Reset(AsValue(created.Release()));
    return 0;
}

}  // namespace native
}  // namespace vlto::platform
