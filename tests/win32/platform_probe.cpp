// Runs one call of the Win32 platform layer and prints its status, so the Wine suite can
// hold single calls to their contract where the whole updater would hide the difference
// (the authenticity check also stops a cut or redirected download, for instance).
// Usage: platform_probe download URL TARGET [MAXBYTES]
//        platform_probe open FILE
// Prints the status as a signed decimal number (0 for success) and exits with 0.
#include "platform/platform.hpp"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

namespace platform = vlto::platform;

namespace {

std::string Narrow(const wchar_t* text) {
    std::string narrow;
    for (const wchar_t* c = text; *c != 0; ++c) narrow += static_cast<char>(*c);
    return narrow;
}

int OpenAndRead(const wchar_t* file) {
    platform::InputFile input;
    if (const platform::Status status = input.Open(platform::fs::path(file))) return status;
    char buffer[4096];
    std::size_t received = 0;
    do {
        if (const platform::Status status = input.Read(buffer, sizeof buffer, received)) return status;
    } while (received != 0);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const std::wstring command = argv[1];
    platform::Status status = 0;
    if (command == L"download" && (argc == 4 || argc == 5)) {
        const std::uint64_t maxBytes =
            argc == 5 ? std::wcstoull(argv[4], nullptr, 10) : platform::kUnboundedDownload;
        status = platform::Download(Narrow(argv[2]), platform::fs::path(argv[3]), maxBytes);
    } else if (command == L"open" && argc == 3) {
        status = OpenAndRead(argv[2]);
    } else {
        return 2;
    }
    std::printf("%d\n", status);
    return 0;
}
