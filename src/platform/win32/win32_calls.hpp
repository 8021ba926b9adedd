// The Win32 calls that the layer makes where no member of the call table (platform.hpp)
// reaches: on the flushing threads, before a rename, and for each transfer's connection.
// A test replaces one to make it fail or to count it; the layer calls each only through
// this table.
//
// platform.hpp comes before <windows.h>, as in win32.cpp.
#pragma once

#include "platform/platform.hpp"

#include <windows.h>
#include <wininet.h>

namespace vlto::platform {

struct Win32Calls {
    BOOL(WINAPI* FlushFileBuffers)(HANDLE file);
    HINTERNET(WINAPI* InternetConnectW)(HINTERNET session, LPCWSTR server, INTERNET_PORT port,
                                        LPCWSTR user, LPCWSTR password, DWORD service,
                                        DWORD flags, DWORD_PTR context);
};

// The live table; it starts as the system's own functions.
Win32Calls& Win32SystemCalls();

}  // namespace vlto::platform
