// The platform layer on the Win32 API.
//
// platform.hpp comes before <windows.h> on purpose: windows.h defines macros such as
// CopyFile and DeleteFile, and the table's members are named so that none can touch them.
#include "platform/platform.hpp"
#include "platform/common/native_calls.hpp"
#include "platform/common/scoped_handle.hpp"
#include "platform/win32/win32_calls.hpp"
#include "platform/win32/win32_files.hpp"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>


#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace vlto::platform {

Status ReadBackInto(HANDLE file, ContentCheck& check) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return static_cast<Status>(GetLastError());
    std::vector<char> buffer(kReadBufferSize);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), kReadBufferSize, &got, nullptr))
            return static_cast<Status>(GetLastError());
        if (got == 0) return 0;
        check.Add(buffer.data(), got);
    }
}

namespace {

// The arguments CommandLineToArgvW splits out, in memory given back with LocalFree.
using ArgumentList = ScopedHandle<PointerHandleTraits<LPWSTR*, &LocalFree>>;

// ---------------------------------------------------------------------------------------
// Files

// Copies through the updater's own loop and, with a check, then reads the copy back through
// the handle that wrote it, which lets nobody else write the file meanwhile. The source is
// opened as the manifest's reader opens it: others may go on reading and writing it.
// `refused` tells a copy the check did not pass.
Status CopyThroughOwnLoop(const fs::path& from, const fs::path& to, ContentCheck* check,
                          bool& refused) {
    refused = false;
    KernelHandle source(CreateFileW(from.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!source.valid()) return static_cast<Status>(GetLastError());
    if (GetFileType(source.get()) != FILE_TYPE_DISK) return static_cast<Status>(ERROR_INVALID_PARAMETER);
    PinnedWay way;
    std::wstring path;
    KernelHandle target;
    if (const Status created = CreateNewFile(to, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                             way, path, target)) {
        return created;
    }
    std::vector<char> buffer(kReadBufferSize);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source.get(), buffer.data(), kReadBufferSize, &got, nullptr))
            return static_cast<Status>(GetLastError());
        if (got == 0) break;
        if (const Status written = WriteAll(target.get(), buffer.data(), got)) return written;
    }
    if (check != nullptr) {
        if (const Status read = ReadBackInto(target.get(), *check)) return read;
        if (!check->Passed()) {
            refused = true;
            return 0;
        }
    }
    // The copy is renamed into place at the commit, which waits for its flush.
    FlushLater(std::move(target), std::move(path));
    return 0;
}

// Whether `program` is no reparse point, or one whose file lies within the directory that
// holds it: a link at a program's name that leads elsewhere is not that program.
bool StaysBesideItsName(const fs::path& program) {
    KernelHandle opened(CreateFileW(program.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // A program that cannot be opened here is left for CreateProcessW to fail on.
    if (!opened.valid() || !LeadsElsewhere(program.native(), opened.get())) return true;
    std::vector<wchar_t> buffer(kMaxPathUnits);
    const DWORD length = GetFinalPathNameByHandleW(opened.get(), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()), 0);
    if (length == 0 || length >= buffer.size()) return false;
    std::wstring linked(buffer.data(), length);
    if (linked.rfind(L"\\\\?\\", 0) == 0) linked = linked.substr(4);
    const fs::path directory =
        program.parent_path().empty() ? fs::path(L".") : program.parent_path();
    bool inside = false;
    return native::StaysInside(directory, fs::path(linked).parent_path(), inside) == 0 && inside;
}

}  // namespace

namespace native {

Status Copy(const fs::path& from, const fs::path& to, ContentCheck* check) {
    if (check == nullptr) {
        const Status copied = CopyToNewFile(from, to);
        // A source that another process holds open for writing (the update interface, say,
        // with its manifest) is still copied, by the loop that shares it.
        if (copied != ERROR_SHARING_VIOLATION) return copied;
    }
    bool refused = false;
    const Status copied = CopyThroughOwnLoop(from, to, check, refused);
    // A copy that failed or did not pass is no copy: nothing of it stays under its name.
    if (copied != 0 || refused) {
        PinnedWay way;
        std::wstring path;
        if (OpenParent(to, way, path) == 0) RemoveWhatStands(path);
    }
    return copied;
}

namespace {

// Puts `from` at the name `to`, flushing it first unless the flushing threads have.
Status FlushAndMove(const fs::path& replacement, const fs::path& target, bool flushed) {
    PinnedWay fromWay;
    PinnedWay toWay;
    std::wstring from;
    std::wstring to;
    if (const Status opened = OpenParent(replacement, fromWay, from)) return opened;
    if (const Status opened = OpenParent(target, toWay, to)) return opened;
    if (!(flushed && TakeFlushed(from))) {
        // A copy still waiting for the flushing threads is open without write sharing.
        WaitForFlushes();
        // Shared for everything, so that the flush itself never meets a sharing conflict.
        KernelHandle file(CreateFileW(from.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
        if (!file.valid()) return static_cast<Status>(GetLastError());
        if (!Win32SystemCalls().FlushFileBuffers(file.get())) return static_cast<Status>(GetLastError());
    }
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return static_cast<Status>(GetLastError());
    }
    return 0;
}

}  // namespace

Status Replace(const fs::path& replacement, const fs::path& target) {
    return FlushAndMove(replacement, target, false);
}

Status Rename(const fs::path& replacement, const fs::path& target) {
    // Windows has no flush of a whole volume for an unprivileged program: a copy the
    // flushing threads have flushed (MakeDurable waited for them) is moved as it is, any
    // other file is flushed here first, and each move is written through.
    return FlushAndMove(replacement, target, true);
}

Status MakeDurable(const std::vector<fs::path>& /*directories*/) {
    return FlushHandedOver();
}

Status GiveMode(const fs::path& /*file*/, const fs::path& /*model*/, ExecuteBits /*bits*/) {
    // Windows runs a program by its name and keeps no execute bit to give.
    return 0;
}

Status FreeSpace(const fs::path& directory, std::uint64_t& bytes) {
    const fs::path name = directory.empty() ? fs::path(L".") : directory;
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr))
        return static_cast<Status>(GetLastError());
    bytes = static_cast<std::uint64_t>(available.QuadPart);
    return 0;
}

Status FlushDirectory(const fs::path& /*directory*/) {
    // MoveFileExW with MOVEFILE_WRITE_THROUGH returns only once the move is on disk.
    return 0;
}

Status WriteNewFile(const fs::path& file, const std::string& content) {
    PinnedWay way;
    std::wstring path;
    KernelHandle handle;
    if (const Status created = CreateNewFile(file, GENERIC_WRITE, 0, way, path, handle))
        return created;
    return WriteAll(handle.get(), content.data(), static_cast<DWORD>(content.size()));
}

Status Remove(const fs::path& file) {
    PinnedWay way;
    std::wstring path;
    if (const Status opened = OpenParent(file, way, path)) return opened;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<Status>(GetLastError());
    // A directory is no file to delete; DeleteFileW says so with its own code.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return DeleteFileW(path.c_str()) ? 0 : static_cast<Status>(GetLastError());
    }
    return RemoveWhatStands(path);
}

// ---------------------------------------------------------------------------------------
// Processes

Status StartProgram(const fs::path& program, const NativeString& arguments) {
    if (!StaysBesideItsName(program)) return kLeadsOut;
    // The program started may rename or remove directories of its own at once: the pass
    // holds none of them open any more.
    ForgetProvenDirectories();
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
    KernelHandle process(started.hProcess);
    KernelHandle thread(started.hThread);
    return 0;
}

namespace {

// One argument as CommandLineToArgvW and the C run-time read it back: in double quotes
// when it holds a space, a tab or a quote (or is empty), a quote escaped with a
// backslash, and the backslashes before a quote, or before the closing quote, doubled.
std::wstring QuotedArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

}  // namespace

Status RunProgram(const NativeString& program, const std::vector<NativeString>& arguments,
                  int& exitCode) {
    std::wstring commandLine = QuotedArgument(program);
    for (const std::wstring& argument : arguments) commandLine += L" " + QuotedArgument(argument);
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // Handles inherited so that the program writes to, and reads from, this console.
    if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &started)) {
        return static_cast<Status>(GetLastError());
    }
    KernelHandle process(started.hProcess);
    KernelHandle thread(started.hThread);
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0)
        return static_cast<Status>(GetLastError());
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return static_cast<Status>(GetLastError());
    exitCode = static_cast<int>(code);
    return 0;
}

}  // namespace native

namespace {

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
Status OwnerRunsProgram(HWND window, const fs::path& program, KernelHandle& process,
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

    std::vector<wchar_t> image(kMaxPathUnits);
    DWORD length = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &length)) {
        return static_cast<Status>(GetLastError());
    }
    // The file at the name itself, compared by its identity on its volume: a reparse
    // point at the name is never followed, so it matches no process.
    KernelHandle wanted(CreateFileW(program.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!wanted.valid()) return static_cast<Status>(GetLastError());
    KernelHandle running(CreateFileW(std::wstring(image.data(), length).c_str(),
                                     FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
    if (!running.valid()) return static_cast<Status>(GetLastError());
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    if (!GetFileInformationByHandle(wanted.get(), &a) ||
        !GetFileInformationByHandle(running.get(), &b)) {
        return static_cast<Status>(GetLastError());
    }
    runs = (a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
           !LeadsElsewhere(program.native(), wanted.get()) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    return 0;
}

// Whether some process may run `program`: one whose file has the program's name, its long
// name or the short one the system gave it, compared as the file system compares names.
// Taken from a snapshot of the processes, a kernel32 call that needs no window station:
// the first window call of a session makes Wine start its desktop, which takes seconds
// there, and the update interface runs only now and then. Should the snapshot fail, any
// process may run it.
bool MayBeRunning(const fs::path& program) {
    KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return true;
    std::vector<std::wstring> names{program.filename().native()};
    std::vector<wchar_t> shortPath(kMaxPathUnits);
    const DWORD length = GetShortPathNameW(program.c_str(), shortPath.data(),
                                           static_cast<DWORD>(shortPath.size()));
    if (length > 0 && length < shortPath.size())
        names.push_back(fs::path(std::wstring(shortPath.data(), length)).filename().native());
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        for (const std::wstring& name : names) {
            if (CompareStringOrdinal(entry.szExeFile, -1, name.c_str(), -1, TRUE) == CSTR_EQUAL)
                return true;
        }
    }
    return GetLastError() != ERROR_NO_MORE_FILES;
}

}  // namespace

namespace native {

Status TerminateUpdateInterface(const fs::path& program, const wchar_t* windowTitle) {
    if (!MayBeRunning(program)) return 0;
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
        KernelHandle process;
        bool runs = false;
        if (const Status examined = OwnerRunsProgram(window, program, process, runs)) {
            if (unexamined == 0) unexamined = examined;
            continue;
        }
        if (!runs) continue;
        // Nothing is waited for: the pass goes on at once.
        if (!TerminateProcess(process.get(), 0)) return static_cast<Status>(GetLastError());
        return 0;
    }
    return unexamined;
}

void Trace(const char* line) {
    OutputDebugStringA(line);
}

}  // namespace native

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
    const ArgumentList arguments(CommandLineToArgvW(GetCommandLineW(), &count));
    if (arguments.valid() && count > 0) {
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
// Open files: the lock and InputFile

void SystemFileTraits::Close(Handle file) {
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

const int kHeldElsewhere = ERROR_SHARING_VIOLATION;

Status native::AcquireLock(const fs::path& lockFile, SystemFile& held) {
    PinnedWay way;
    std::wstring path;
    if (const Status opened = OpenParent(lockFile, way, path)) return opened;
    for (int round = 0; round < 8; ++round) {
        // For writing, so that only a process that may write the file can hold the lock;
        // with no sharing at all, so that a second open fails until this handle is closed,
        // which the system does when the process ends. The reparse point at the name, if
        // one stands there, is opened itself, never what it leads to.
        HANDLE opened = CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                                    OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
            // ERROR_SHARING_VIOLATION, kHeldElsewhere, when another process holds it.
            const Status error = static_cast<Status>(GetLastError());
            if (error == kHeldElsewhere) return error;
            // A directory at the name is nobody's lock: it is renamed away, and the next
            // round makes the lock file.
            const DWORD attributes = GetFileAttributesW(path.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                const std::wstring refused = path + L".refused";
                if (!MoveFileExW(path.c_str(), refused.c_str(), MOVEFILE_REPLACE_EXISTING))
                    return static_cast<Status>(GetLastError());
                continue;
            }
            return error;
        }
        KernelHandle file(opened);
        BY_HANDLE_FILE_INFORMATION information{};
        if (!GetFileInformationByHandle(file.get(), &information))
            return static_cast<Status>(GetLastError());
        if (GetFileType(file.get()) != FILE_TYPE_DISK ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return ERROR_ACCESS_DENIED;
        }
        // A link at the name, symbolic or hard, is no lock file of this directory: it
        // goes, and the next round makes the lock file. Nobody else can hold it meanwhile:
        // this handle shares nothing.
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            information.nNumberOfLinks > 1 || LeadsElsewhere(path, file.get())) {
            file.Reset();
            if (const Status removed = RemoveWhatStands(path)) return removed;
            continue;
        }
        if (!IsOwnOpenFile(file.get())) {
            // Another user's lock file, or one others may change: a new one of this user's
            // is made and renamed over it. While this handle was open nobody else held
            // it, so it was no pass's lock.
            file.Reset();
            PinnedWay newWay;
            std::wstring newPath;
            KernelHandle made;
            if (const Status created = CreateNewFile(lockFile, GENERIC_WRITE, 0, newWay, newPath, made))
                return created;
            held.Reset(reinterpret_cast<std::intptr_t>(made.Release()));
            return 0;
        }
        held.Reset(reinterpret_cast<std::intptr_t>(file.Release()));
        return 0;
    }
    // Not a sharing violation: nobody was found holding the lock.
    return ERROR_BUSY;
}

Status native::OpenInput(const fs::path& file, SystemFile& input) {
    // Others may read and write the file meanwhile, but not delete or rename it. Without
    // FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened.
    KernelHandle opened(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!opened.valid()) return static_cast<Status>(GetLastError());
    // Only a file on a disk is read: a pipe could block its reader until another process
    // writes to it, and a device (NUL, CON, COM1) is no manifest. Such a name fails with
    // ERROR_INVALID_PARAMETER, the counterpart of the POSIX layer's EINVAL.
    if (GetFileType(opened.get()) != FILE_TYPE_DISK) return ERROR_INVALID_PARAMETER;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(opened.get(), &information)) {
        return static_cast<Status>(GetLastError());
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_ACCESS_DENIED;
    // A link at the name is not the file the pass made there.
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        LeadsElsewhere(file.native(), opened.get())) {
        return ERROR_CANT_RESOLVE_FILENAME;
    }
    input.Reset(reinterpret_cast<std::intptr_t>(opened.Release()));
    return 0;
}

Status native::ReadInput(const SystemFile& file, char* buffer, std::size_t size,
                         std::size_t& received) {
    received = 0;
    if (!file.valid()) return ERROR_INVALID_HANDLE;
    const DWORD wanted = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file.get()), buffer, wanted, &got, nullptr)) {
        return static_cast<Status>(GetLastError());
    }
    received = got;
    return 0;
}

Status native::InputSize(const SystemFile& file, std::uint64_t& size) {
    size = 0;
    if (!file.valid()) return ERROR_INVALID_HANDLE;
    LARGE_INTEGER bytes{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(file.get()), &bytes)) {
        return static_cast<Status>(GetLastError());
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return 0;
}

}  // namespace vlto::platform
