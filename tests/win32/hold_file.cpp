// Holds a file open the way a running program holds its own exe: readable and writable by
// others, but not deletable or replaceable. Usage: hold_file FILE SECONDS [write]
// With "write" it holds the file open for writing too, as a program that writes it does.
// Records "held" in its log once the file is open, then keeps it open for SECONDS or
// until it is killed.
#include "command_line_log.hpp"

#include <shellapi.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const bool writing = argc > 3 && std::wcscmp(argv[3], L"write") == 0;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ | (writing ? GENERIC_WRITE : 0),
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    vlto::fixture::RecordLine("held");
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000);
    CloseHandle(file);
    return 0;
}
