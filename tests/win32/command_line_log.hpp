// What the stand-ins for the application's programs share: appending the command line
// they were started with to a log beside their own exe, so a test can see exactly the
// text the updater passed.
#pragma once

#include <windows.h>

#include <string>

namespace vlto::fixture {

// The exe's own path, wide.
inline std::wstring OwnPath() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return path;
}

inline std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
    return utf8;
}

// Appends one line to <exe>.log: the whole command line (GetCommandLineW) in UTF-8.
// Several processes may append at once, so the file is opened for appending only.
inline void RecordLine(const std::string& line) {
    const std::wstring log = OwnPath() + L".log";
    HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

inline void RecordCommandLine() {
    RecordLine(ToUtf8(GetCommandLineW()));
}

}  // namespace vlto::fixture
