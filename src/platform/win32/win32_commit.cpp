// The Windows side of the calls a release's commit needs beyond plain files: keeping the
// old file aside, and the system's text for an error code.
//
// platform.hpp comes before <windows.h>, as in win32.cpp.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"
#include "platform/win32/win32_files.hpp"

#include <windows.h>

#include <string>

namespace vlto::platform {

namespace native {

Status KeepAside(const fs::path& targetName, const fs::path& asideName) {
    PinnedWay targetWay;
    PinnedWay asideWay;
    std::wstring target;
    std::wstring aside;
    if (const Status opened = OpenParent(targetName, targetWay, target)) return opened;
    if (const Status opened = OpenParent(asideName, asideWay, aside)) return opened;
    // Only a file is kept aside: a directory where the release has a file stays, as it
    // does when a file is renamed over it.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    // A link at the name is not the application's file: nothing is moved through it.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return static_cast<Status>(ERROR_CANT_RESOLVE_FILENAME);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return static_cast<Status>(ERROR_ACCESS_DENIED);
    // A file that another process holds open, or a running program such as this one, can
    // be moved within its volume where MoveFileExW cannot replace it.
    if (!MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH))
        return static_cast<Status>(GetLastError());
    return 0;
}

Status Move(const fs::path& fromName, const fs::path& toName) {
    PinnedWay fromWay;
    PinnedWay toWay;
    std::wstring from;
    std::wstring to;
    if (const Status opened = OpenParent(fromName, fromWay, from)) return opened;
    if (const Status opened = OpenParent(toName, toWay, to)) return opened;
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)
        return static_cast<Status>(error);
    // A directory that the confinement keeps open cannot move until it is let go.
    ForgetProvenAt(from);
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return static_cast<Status>(GetLastError());
    return 0;
}

}  // namespace native

std::string SystemMessage(Status status) {
    wchar_t* text = nullptr;
    const DWORD units = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(status), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (units != 0 && text != nullptr) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr,
                                              0, nullptr, nullptr);
        if (bytes > 0) {
            message.resize(static_cast<std::size_t>(bytes));
            WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), message.data(), bytes,
                                nullptr, nullptr);
        }
    }
    if (text != nullptr) LocalFree(text);
    // The system's texts end with a line break, and the report keeps one line per entry.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    if (message.empty()) message = "error " + std::to_string(status);
    return message;
}

}  // namespace vlto::platform
