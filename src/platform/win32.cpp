// The platform layer on the Win32 API.
//
// platform.hpp comes before <windows.h> on purpose: windows.h defines macros such as
// CopyFile and DeleteFile, and the table's members are named so that none can touch them.
#include "platform/platform.hpp"
#include "platform/transfer_limits.hpp"

#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <wininet.h>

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

// A connection that cannot be made or a server that stops sending gives up after this
// long with no progress at all.
constexpr DWORD kDownloadIdleMilliseconds = kStallSeconds * 1000;
constexpr ULONGLONG kRateWindowMilliseconds = kRateWindowSeconds * 1000ULL;
// How often the watchdog of a download looks at its progress.
constexpr DWORD kWatchdogPeriodMilliseconds = 250;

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


// ---------------------------------------------------------------------------------------
// Downloads
//
// WinINet, with the updater's own read loop: the loop sees every byte as it arrives, so the
// signed length, the rate floor and a body cut short are judged here, and nothing is ever
// read into a cache (URLDownloadToFileW reads a whole body into the Internet cache first,
// however long it is, and Wine's moniker ignores a callback that asks it to stop). The
// session opens with the user's own proxy settings (INTERNET_OPEN_TYPE_PRECONFIG), as the
// system's other programs do.

// How much one read asks for.
constexpr DWORD kReadBufferSize = 64 * 1024;

// Owns a WinINet handle.
class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
    ~InternetHandle() {
        if (handle_ != nullptr) InternetCloseHandle(handle_);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;

    HINTERNET Get() const { return handle_; }
    bool IsValid() const { return handle_ != nullptr; }

private:
    HINTERNET handle_;
};

void SetTimeouts(HINTERNET handle) {
    DWORD connect = kConnectTimeoutSeconds * 1000;
    DWORD idle = kStallSeconds * 1000;
    // A failure leaves the system's defaults, which are bounded too.
    InternetSetOptionW(handle, INTERNET_OPTION_CONNECT_TIMEOUT, &connect, sizeof connect);
    InternetSetOptionW(handle, INTERNET_OPTION_SEND_TIMEOUT, &idle, sizeof idle);
    InternetSetOptionW(handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &idle, sizeof idle);
}

// The process's one session. WinINet session handles may be used from several threads;
// connections to a server are kept and reused across the session's requests.
HINTERNET Session() {
    static const InternetHandle session([] {
        HINTERNET opened = InternetOpenW(L"vlto_updater", INTERNET_OPEN_TYPE_PRECONFIG, nullptr,
                                         nullptr, 0);
        if (opened != nullptr) SetTimeouts(opened);
        return opened;
    }());
    return session.Get();
}

// The slow-retrieval bound of one transfer: counts what arrives in the current window.
class RateFloor {
public:
    RateFloor() : windowStart_(GetTickCount64()) {}

    // False once a whole window has passed with less than the floor's worth.
    bool Received(std::uint64_t bytes) {
        windowBytes_ += bytes;
        const ULONGLONG now = GetTickCount64();
        if (now - windowStart_ < kRateWindowSeconds * 1000ULL) return true;
        if (windowBytes_ < kRateFloorBytesPerSecond * kRateWindowSeconds) return false;
        windowStart_ = now;
        windowBytes_ = 0;
        return true;
    }

private:
    ULONGLONG windowStart_;
    std::uint64_t windowBytes_ = 0;
};

Status WriteAll(HANDLE file, const char* data, DWORD size) {
    DWORD written = 0;
    if (!WriteFile(file, data, size, &written, nullptr)) return static_cast<Status>(GetLastError());
    if (written != size) return static_cast<Status>(ERROR_WRITE_FAULT);
    return 0;
}

// Copies a response body into `target`, refusing the first byte beyond `maxBytes` and a
// body that ends before the length its server announced.
Status ReadBody(HINTERNET request, HANDLE target, std::uint64_t maxBytes, bool lengthKnown,
                std::uint64_t announced, RateFloor& rate) {
    std::vector<char> buffer(kReadBufferSize);
    std::uint64_t total = 0;
    for (;;) {
        // Asking first what has arrived keeps each read from waiting to fill the buffer, so
        // that a dripping server is judged after every drop.
        DWORD available = 0;
        if (!InternetQueryDataAvailable(request, &available, 0, 0))
            return static_cast<Status>(GetLastError());
        if (available == 0) break;
        DWORD got = 0;
        if (!InternetReadFile(request, buffer.data(), std::min<DWORD>(available, kReadBufferSize),
                              &got)) {
            return static_cast<Status>(GetLastError());
        }
        if (got == 0) break;
        if (got > maxBytes - total) return static_cast<Status>(ERROR_FILE_TOO_LARGE);
        if (const Status written = WriteAll(target, buffer.data(), got)) return written;
        total += got;
        if (!rate.Received(got)) return static_cast<Status>(ERROR_INTERNET_TIMEOUT);
    }
    if (lengthKnown && total != announced)
        return static_cast<Status>(ERROR_INTERNET_CONNECTION_ABORTED);
    return 0;
}

std::wstring QueryHeader(HINTERNET request, DWORD header) {
    std::vector<wchar_t> text(256);
    for (;;) {
        DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        DWORD index = 0;
        if (HttpQueryInfoW(request, header, text.data(), &size, &index))
            return std::wstring(text.data(), size / sizeof(wchar_t));
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || text.size() > 65536) return {};
        text.resize(size / sizeof(wchar_t) + 1);
    }
}

bool ParseLength(const std::wstring& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
        if (value > (~std::uint64_t{0} - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

struct UrlParts {
    INTERNET_SCHEME scheme = INTERNET_SCHEME_UNKNOWN;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring object;  // path and query
};

bool CrackUrl(const std::wstring& url, UrlParts& parts) {
    URL_COMPONENTSW components{};
    components.dwStructSize = sizeof components;
    components.dwHostNameLength = 1;
    components.dwUrlPathLength = 1;
    components.dwExtraInfoLength = 1;
    if (!InternetCrackUrlW(url.c_str(), static_cast<DWORD>(url.size()), 0, &components)) return false;
    parts.scheme = components.nScheme;
    parts.host.assign(components.lpszHostName, components.dwHostNameLength);
    parts.port = components.nPort;
    parts.object.assign(components.lpszUrlPath, components.dwUrlPathLength);
    parts.object.append(components.lpszExtraInfo, components.dwExtraInfoLength);
    if (parts.object.empty()) parts.object = L"/";
    return !parts.host.empty();
}

bool IsRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request over http or https. Sets `location` (absolute) when the answer redirects.
Status FetchOnce(const std::wstring& url, HANDLE target, std::uint64_t maxBytes, RateFloor& rate,
                 std::wstring& location) {
    location.clear();
    UrlParts parts;
    if (!CrackUrl(url, parts)) return static_cast<Status>(ERROR_INTERNET_INVALID_URL);
    if (parts.scheme != INTERNET_SCHEME_HTTP && parts.scheme != INTERNET_SCHEME_HTTPS)
        return static_cast<Status>(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    if (Session() == nullptr) return static_cast<Status>(GetLastError());

    InternetHandle connection(InternetConnectW(Session(), parts.host.c_str(), parts.port, nullptr,
                                               nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection.IsValid()) return static_cast<Status>(GetLastError());
    // The server's current copy, never a cached one, and nothing written to the cache.
    // Redirects are followed by the caller, so that each one can be checked. Certificate
    // errors are not ignored: WinINet refuses them unless told otherwise.
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE |
                  INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI |
                  INTERNET_FLAG_KEEP_CONNECTION;
    if (parts.scheme == INTERNET_SCHEME_HTTPS) flags |= INTERNET_FLAG_SECURE;
    InternetHandle request(HttpOpenRequestW(connection.Get(), L"GET", parts.object.c_str(), nullptr,
                                            nullptr, nullptr, flags, 0));
    if (!request.IsValid()) return static_cast<Status>(GetLastError());
    SetTimeouts(request.Get());
    if (!HttpSendRequestW(request.Get(), nullptr, 0, nullptr, 0))
        return static_cast<Status>(GetLastError());

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!HttpQueryInfoW(request.Get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                        &size, nullptr)) {
        return static_cast<Status>(GetLastError());
    }
    if (IsRedirect(status)) {
        const std::wstring relative = QueryHeader(request.Get(), HTTP_QUERY_LOCATION);
        if (relative.empty()) return static_cast<Status>(ERROR_HTTP_INVALID_SERVER_RESPONSE);
        std::vector<wchar_t> combined(relative.size() + url.size() + 64);
        DWORD length = static_cast<DWORD>(combined.size());
        if (!InternetCombineUrlW(url.c_str(), relative.c_str(), combined.data(), &length,
                                 ICU_NO_ENCODE)) {
            return static_cast<Status>(GetLastError());
        }
        location.assign(combined.data(), length);
        return 0;
    }
    // Any other answer that is not a success saves nothing: an error page is no file.
    if (status == 404 || status == 410) return static_cast<Status>(ERROR_FILE_NOT_FOUND);
    if (status < 200 || status >= 300) return static_cast<Status>(ERROR_HTTP_INVALID_SERVER_RESPONSE);

    std::uint64_t announced = 0;
    const bool lengthKnown = ParseLength(QueryHeader(request.Get(), HTTP_QUERY_CONTENT_LENGTH), announced);
    // A body announced longer than the bound is refused before any of it is read.
    if (lengthKnown && announced > maxBytes) return static_cast<Status>(ERROR_FILE_TOO_LARGE);
    return ReadBody(request.Get(), target, maxBytes, lengthKnown, announced, rate);
}

// A file: URL names a local file; a network share is never opened from one.
Status CopyLocalFile(const std::wstring& url, HANDLE target, std::uint64_t maxBytes) {
    std::vector<wchar_t> path(32768);
    DWORD length = static_cast<DWORD>(path.size());
    const HRESULT converted = PathCreateFromUrlW(url.c_str(), path.data(), &length, 0);
    if (FAILED(converted)) return static_cast<Status>(converted);
    const std::wstring local(path.data(), length);
    if (local.size() < 3 || local[1] != L':' || local.rfind(L"\\\\", 0) == 0)
        return static_cast<Status>(ERROR_BAD_NETPATH);
    UniqueHandle source(CreateFileW(local.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!source.IsValid()) return static_cast<Status>(GetLastError());
    if (GetFileType(source.Get()) != FILE_TYPE_DISK) return static_cast<Status>(ERROR_INVALID_FUNCTION);
    std::vector<char> buffer(kReadBufferSize);
    std::uint64_t total = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source.Get(), buffer.data(), kReadBufferSize, &got, nullptr))
            return static_cast<Status>(GetLastError());
        if (got == 0) return 0;
        if (got > maxBytes - total) return static_cast<Status>(ERROR_FILE_TOO_LARGE);
        if (const Status written = WriteAll(target, buffer.data(), got)) return written;
        total += got;
    }
}

bool HasScheme(const std::wstring& url, const wchar_t* scheme) {
    const std::size_t length = std::wcslen(scheme);
    if (url.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (towlower(url[i]) != scheme[i]) return false;
    return true;
}

Status DownloadInto(const std::wstring& url, HANDLE target, std::uint64_t maxBytes) {
    if (HasScheme(url, L"file:")) return CopyLocalFile(url, target, maxBytes);
    // The rate floor runs over the whole chain of redirects, as one transfer.
    RateFloor rate;
    std::wstring current = url;
    for (long redirects = 0;; ++redirects) {
        std::wstring location;
        if (const Status fetched = FetchOnce(current, target, maxBytes, rate, location))
            return fetched;
        if (location.empty()) return 0;
        // The same rule as the POSIX downloads: a redirect stays on http or https.
        if (!HasScheme(location, L"http://") && !HasScheme(location, L"https://"))
            return static_cast<Status>(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        if (redirects >= kMaxRedirects) return static_cast<Status>(ERROR_HTTP_REDIRECT_FAILED);
        current = location;
    }
}

Status NativeDownload(const std::string& url, const fs::path& target, std::uint64_t maxBytes) {
    // The URL is ASCII (the core percent-encodes everything else), so widening each byte
    // is the whole conversion.
    const std::wstring wideUrl(url.begin(), url.end());
    // A cached copy of an older release must never come back, whatever fetched it before.
    DeleteUrlCacheEntryW(wideUrl.c_str());

    Status result = 0;
    {
        UniqueHandle file(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.IsValid()) return static_cast<Status>(GetLastError());
        result = DownloadInto(wideUrl, file.Get(), maxBytes);
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Files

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
        calls.WriteNewFile = &NativeWriteNewFile;
        calls.Copy = &NativeCopy;
        calls.Replace = &NativeReplace;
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
