// The platform layer on the Win32 API.
//
// platform.hpp comes before <windows.h> on purpose: windows.h defines macros such as
// CopyFile and DeleteFile, and the table's members are named so that none can touch them.
#include "platform/platform.hpp"
#include "platform/native_transfers.hpp"
#include "platform/transfer_limits.hpp"

#include <windows.h>
#include <shellapi.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

namespace vlto::platform {

namespace {

// Owns a kernel handle. Both null and INVALID_HANDLE_VALUE mean "none", since the API
// returns one or the other depending on the call.
class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~UniqueHandle() {
        if (IsValid()) CloseHandle(handle_);
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE Get() const { return handle_; }
    bool IsValid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

    // Hands the handle to an owner of another kind.
    HANDLE Release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

    // Takes ownership of `handle`, closing the one held before.
    void Reset(HANDLE handle) {
        if (IsValid()) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

struct LocalMemoryDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Downloads run in win32_transfers.cpp; a single one is a batch of one there, so that
// every download takes the same path.
Status NativeDownload(const std::string& url, const fs::path& target, std::uint64_t maxBytes) {
    return detail::DownloadOne(url, target, maxBytes);
}

// ---------------------------------------------------------------------------------------
// Files

// How much one read of a copy asks for.
constexpr DWORD kReadBufferSize = 64 * 1024;

Status WriteAll(HANDLE file, const char* data, DWORD size) {
    DWORD written = 0;
    if (!WriteFile(file, data, size, &written, nullptr)) return static_cast<Status>(GetLastError());
    if (written != size) return static_cast<Status>(ERROR_WRITE_FAULT);
    return 0;
}

// Copies through the updater's own loop and then reads the copy back through the handle
// that wrote it, which lets nobody else write the file meanwhile.
Status CopyAndCheck(const fs::path& from, const fs::path& to, ContentCheck& check) {
    UniqueHandle source(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!source.IsValid()) return static_cast<Status>(GetLastError());
    if (GetFileType(source.Get()) != FILE_TYPE_DISK) return static_cast<Status>(ERROR_INVALID_PARAMETER);
    UniqueHandle target(CreateFileW(to.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target.IsValid()) return static_cast<Status>(GetLastError());
    std::vector<char> buffer(kReadBufferSize);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source.Get(), buffer.data(), kReadBufferSize, &got, nullptr))
            return static_cast<Status>(GetLastError());
        if (got == 0) break;
        if (const Status written = WriteAll(target.Get(), buffer.data(), got)) return written;
    }
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(target.Get(), start, nullptr, FILE_BEGIN))
        return static_cast<Status>(GetLastError());
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(target.Get(), buffer.data(), kReadBufferSize, &got, nullptr))
            return static_cast<Status>(GetLastError());
        if (got == 0) break;
        check.Add(buffer.data(), got);
    }
    return check.Passed() ? 0 : kContentRefused;
}

Status NativeCopy(const fs::path& from, const fs::path& to, ContentCheck* check) {
    if (check == nullptr) {
        if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return static_cast<Status>(GetLastError());
        return 0;
    }
    const Status copied = CopyAndCheck(from, to, *check);
    // A copy that failed or did not pass is no copy: nothing of it stays under its name.
    if (copied != 0) DeleteFileW(to.c_str());
    return copied;
}

Status NativeReplace(const fs::path& replacement, const fs::path& target) {
    {
        // Shared for everything, so that the flush itself never meets a sharing conflict.
        UniqueHandle file(CreateFileW(replacement.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.IsValid()) return static_cast<Status>(GetLastError());
        if (!FlushFileBuffers(file.Get())) return static_cast<Status>(GetLastError());
    }
    if (!MoveFileExW(replacement.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return static_cast<Status>(GetLastError());
    }
    return 0;
}

Status NativeRename(const fs::path& replacement, const fs::path& target) {
    // Windows has no flush of a whole volume for an unprivileged program: each file keeps
    // its own flush and the write-through move.
    return NativeReplace(replacement, target);
}

Status NativeMakeDurable(const std::vector<fs::path>& /*directories*/) {
    return 0;
}

Status NativeFlushDirectory(const fs::path& /*directory*/) {
    // MoveFileExW with MOVEFILE_WRITE_THROUGH returns only once the move is on disk.
    return 0;
}

Status NativeWriteNewFile(const fs::path& file, const std::string& content) {
    UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.IsValid()) return static_cast<Status>(GetLastError());
    DWORD written = 0;
    if (!WriteFile(handle.Get(), content.data(), static_cast<DWORD>(content.size()), &written,
                   nullptr)) {
        return static_cast<Status>(GetLastError());
    }
    if (written != content.size()) return static_cast<Status>(ERROR_WRITE_FAULT);
    return 0;
}

Status NativeRemove(const fs::path& file) {
    if (!DeleteFileW(file.c_str())) return static_cast<Status>(GetLastError());
    return 0;
}

// ---------------------------------------------------------------------------------------
// Processes

Status NativeStartProgram(const fs::path& program, const NativeString& arguments) {
    // Windows names cannot hold a double quote, so quoting the path is all it needs.
    std::wstring commandLine = L"\"" + program.native() + L"\"";
    if (!arguments.empty()) commandLine += L" " + arguments;
    // CreateProcessW may write into the command line, so it gets a copy of its own.
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION started{};
    // With no application name the program is looked up as WinExec looks it up: the
    // directory of this program, the current directory, the system directories, PATH.
    if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started)) {
        return static_cast<Status>(GetLastError());
    }
    UniqueHandle process(started.hProcess);
    UniqueHandle thread(started.hThread);
    return 0;
}

// The top-level windows whose title is exactly `title`, in the order EnumWindows gives
// them (top of the z-order first).
struct TitledWindows {
    const wchar_t* title;
    std::size_t titleLength;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectTitledWindow(HWND window, LPARAM context) {
    auto* windows = reinterpret_cast<TitledWindows*>(context);
    // One unit more than the title: a longer title does not fit and so never matches.
    std::vector<wchar_t> text(windows->titleLength + 2);
    const int length = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    if (length >= 0 && static_cast<std::size_t>(length) == windows->titleLength &&
        std::wstring(text.data(), static_cast<std::size_t>(length)) == windows->title) {
        windows->found.push_back(window);
    }
    return TRUE;
}

// Whether `window` belongs to a process running the file `program`; if so, `process` is
// opened for termination.
Status OwnerRunsProgram(HWND window, const fs::path& program, UniqueHandle& process,
                        bool& runs) {
    runs = false;
    DWORD processId = 0;
    if (GetWindowThreadProcessId(window, &processId) == 0 || processId == 0) {
        return static_cast<Status>(GetLastError());
    }
    HANDLE opened =
        OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (opened == nullptr) return static_cast<Status>(GetLastError());
    process.Reset(opened);

    std::vector<wchar_t> image(32768);
    DWORD length = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.Get(), 0, image.data(), &length)) {
        return static_cast<Status>(GetLastError());
    }
    boost::system::error_code error;
    runs = fs::equivalent(fs::path(std::wstring(image.data(), length)), program, error);
    if (error) return error.value();
    return 0;
}

Status NativeTerminateUpdateInterface(const fs::path& program, const wchar_t* windowTitle) {
    // Any program may open a window with this title, so every top-level window that has
    // it is looked at, and only the application's own update interface is closed.
    TitledWindows windows{windowTitle, std::wstring(windowTitle).size(), {}};
    if (!EnumWindows(&CollectTitledWindow, reinterpret_cast<LPARAM>(&windows))) {
        return static_cast<Status>(GetLastError());
    }
    // A window that could not be looked at may have been the update interface's; its
    // error is what remains to say when no other window was.
    Status unexamined = 0;
    for (HWND window : windows.found) {
        UniqueHandle process;
        bool runs = false;
        if (const Status examined = OwnerRunsProgram(window, program, process, runs)) {
            if (unexamined == 0) unexamined = examined;
            continue;
        }
        if (!runs) continue;
        // Nothing is waited for: the pass goes on at once.
        if (!TerminateProcess(process.Get(), 0)) return static_cast<Status>(GetLastError());
        return 0;
    }
    return unexamined;
}

void NativeTrace(const char* line) {
    OutputDebugStringA(line);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Paths and the invocation

void InitializePaths() {
    // The library's default conversion, the ANSI code page, is the one narrow strings use.
}

Invocation ReadInvocation(int argc, char** argv) {
    Invocation invocation;
    // The wide command line carries every character of the program's path and of the
    // arguments; the narrow argv has only those of the ANSI code page.
    int count = 0;
    std::unique_ptr<LPWSTR, LocalMemoryDeleter> arguments(
        CommandLineToArgvW(GetCommandLineW(), &count));
    if (arguments && count > 0) {
        invocation.program = fs::path(arguments.get()[0]);
        for (int i = 1; i < count; ++i) invocation.arguments.emplace_back(arguments.get()[i]);
        return invocation;
    }
    // Should the shell's parser fail, the narrow argv is still right for ANSI paths.
    if (argc > 0) invocation.program = fs::path(argv[0]);
    for (int i = 1; i < argc; ++i) invocation.arguments.push_back(fs::path(argv[i]).native());
    return invocation;
}

// ---------------------------------------------------------------------------------------
// InputFile

ExclusiveLock::~ExclusiveLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

ExclusiveLock::Outcome ExclusiveLock::Acquire(const fs::path& lockFile, Status& error) {
    error = 0;
    // No sharing at all: a second open fails until this handle is closed, which the system
    // does when the process ends.
    HANDLE opened = CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        error = static_cast<Status>(GetLastError());
        return error == ERROR_SHARING_VIOLATION ? Outcome::kHeldElsewhere : Outcome::kFailed;
    }
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = reinterpret_cast<std::intptr_t>(opened);
    return Outcome::kHeld;
}

InputFile::~InputFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Status InputFile::Open(const fs::path& file) {
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
    // Others may read and write the file meanwhile, but not delete or rename it. Without
    // FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened.
    UniqueHandle opened(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!opened.IsValid()) return static_cast<Status>(GetLastError());
    // Only a file on a disk is read: a pipe could block its reader until another process
    // writes to it, and a device (NUL, CON, COM1) is no manifest. Such a name fails with
    // ERROR_INVALID_PARAMETER, the counterpart of the POSIX layer's EINVAL.
    if (GetFileType(opened.Get()) != FILE_TYPE_DISK) return ERROR_INVALID_PARAMETER;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(opened.Get(), &information)) {
        return static_cast<Status>(GetLastError());
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_ACCESS_DENIED;
    handle_ = reinterpret_cast<std::intptr_t>(opened.Release());
    return 0;
}

Status InputFile::Read(char* buffer, std::size_t size, std::size_t& received) {
    received = 0;
    if (handle_ == -1) return ERROR_INVALID_HANDLE;
    const DWORD wanted = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, wanted, &got, nullptr)) {
        return static_cast<Status>(GetLastError());
    }
    received = got;
    return 0;
}

Status InputFile::Size(std::uint64_t& size) {
    size = 0;
    if (handle_ == -1) return ERROR_INVALID_HANDLE;
    LARGE_INTEGER bytes{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &bytes)) {
        return static_cast<Status>(GetLastError());
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return 0;
}

// ---------------------------------------------------------------------------------------
// The call table

const SystemCalls& NativeCalls() {
    static const SystemCalls native = [] {
        SystemCalls calls{};
        calls.Download = &NativeDownload;
        calls.DownloadAll = &detail::NativeDownloadAll;
        calls.WriteNewFile = &NativeWriteNewFile;
        calls.Copy = &NativeCopy;
        calls.Replace = &NativeReplace;
        calls.MakeDurable = &NativeMakeDurable;
        calls.Rename = &NativeRename;
        calls.FlushDirectory = &NativeFlushDirectory;
        calls.Remove = &NativeRemove;
        calls.StartProgram = &NativeStartProgram;
        calls.TerminateUpdateInterface = &NativeTerminateUpdateInterface;
        calls.Trace = &NativeTrace;
        return calls;
    }();
    return native;
}

SystemCalls& Calls() {
    static SystemCalls calls = NativeCalls();
    return calls;
}

}  // namespace vlto::platform
