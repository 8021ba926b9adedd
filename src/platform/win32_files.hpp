// What both Win32 platform files need for files: the owner of a kernel handle, the write
// loop, the size of one read and the longest path.
//
// platform.hpp comes before <windows.h>, as in win32.cpp.
#pragma once

#include "platform/platform.hpp"
#include "platform/scoped_handle.hpp"

#include <windows.h>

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

inline Status WriteAll(HANDLE file, const char* data, DWORD size) {
    DWORD written = 0;
    if (!WriteFile(file, data, size, &written, nullptr)) return static_cast<Status>(GetLastError());
    if (written != size) return static_cast<Status>(ERROR_WRITE_FAULT);
    return 0;
}

}  // namespace vlto::platform
