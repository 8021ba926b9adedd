// The platform layer on the Win32 API.
//
// platform.hpp comes before <windows.h> on purpose: windows.h defines macros such as
// CopyFile and DeleteFile, and the table's members are named so that none can touch them.
#include "platform/platform.hpp"
#include "platform/transfer_limits.hpp"

#include <windows.h>
#include <shellapi.h>
#include <urlmon.h>
#include <wininet.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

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

private:
    HANDLE handle_;
};

struct LocalMemoryDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Holds a critical section for the length of a scope.
class Lock {
public:
    explicit Lock(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    ~Lock() { LeaveCriticalSection(&section_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    CRITICAL_SECTION& section_;
};

// ---------------------------------------------------------------------------------------
// Downloads

// The bind callback of one download. URLDownloadToFileW has no timeout of its own and
// reports success for an HTTP error page (it saves the page as the file) and for a body
// cut short, so the callback watches the transfer: it notes the HTTP status, the
// announced and received sizes, and every sign of progress, and a watchdog thread aborts
// the binding when nothing has happened for kDownloadIdleMilliseconds.
//
// It lives on the stack of NativeDownload and outlives the call, so its reference count
// is only kept for the moniker's sake and never frees anything.
class DownloadCallback final : public IBindStatusCallback, public IHttpNegotiate {
public:
    explicit DownloadCallback(std::uint64_t maxBytes) : maxBytes_(maxBytes) {
        InitializeCriticalSection(&lock_);
        lastActivity_ = GetTickCount64();
        windowStart_ = lastActivity_;
    }
    ~DownloadCallback() {
        StopWatchdog();
        ReleaseBinding();
        DeleteCriticalSection(&lock_);
    }
    DownloadCallback(const DownloadCallback&) = delete;
    DownloadCallback& operator=(const DownloadCallback&) = delete;

    // Starts the watchdog thread. Returns the system error code when it cannot start.
    Status StartWatchdog() {
        finished_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (finished_ == nullptr) return static_cast<Status>(GetLastError());
        watchdog_ = CreateThread(nullptr, 0, &DownloadCallback::Watch, this, 0, nullptr);
        if (watchdog_ == nullptr) return static_cast<Status>(GetLastError());
        return 0;
    }

    void StopWatchdog() {
        if (watchdog_ != nullptr) {
            SetEvent(finished_);
            WaitForSingleObject(watchdog_, INFINITE);
            CloseHandle(watchdog_);
            watchdog_ = nullptr;
        }
        if (finished_ != nullptr) {
            CloseHandle(finished_);
            finished_ = nullptr;
        }
    }

    // The outcome of a call that returned S_OK: 0 when the whole resource arrived.
    HRESULT Outcome() {
        Lock lock(lock_);
        if (refusedRedirect_) return INET_E_REDIRECT_FAILED;
        if (tooLong_ || tooSlow_) return INET_E_DOWNLOAD_FAILURE;
        if (httpStatus_ == 404 || httpStatus_ == 410) return INET_E_OBJECT_NOT_FOUND;
        if (httpStatus_ >= 400) return INET_E_DOWNLOAD_FAILURE;
        // A redirect that was not followed: Wine's moniker saves the redirect's own empty
        // answer when the new location is not http (file:, for instance).
        if (httpStatus_ >= 300) return INET_E_REDIRECT_FAILED;
        // Wine's moniker reports success when the connection closes before the announced
        // length has arrived.
        if (announcedSize_ != 0 && receivedSize_ < announcedSize_) return INET_E_DOWNLOAD_FAILURE;
        return S_OK;
    }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBindStatusCallback)) {
            *object = static_cast<IBindStatusCallback*>(this);
        } else if (IsEqualIID(riid, IID_IHttpNegotiate)) {
            *object = static_cast<IHttpNegotiate*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
    ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&references_); }

    // IBindStatusCallback
    HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD, IBinding* binding) override {
        Lock lock(lock_);
        if (binding_ != nullptr) binding_->Release();
        binding_ = binding;
        if (binding_ != nullptr) binding_->AddRef();
        lastActivity_ = GetTickCount64();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPriority(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnLowResource(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG progress, ULONG progressMax, ULONG statusCode,
                                         LPCWSTR statusText) override {
        Lock lock(lock_);
        lastActivity_ = GetTickCount64();
        switch (statusCode) {
        case BINDSTATUS_REDIRECTING:
            // The same rule as the POSIX downloads: a redirect stays on http or https.
            if (!IsHttpUrl(statusText)) {
                refusedRedirect_ = true;
                return E_ABORT;
            }
            break;
        case BINDSTATUS_BEGINDOWNLOADDATA:
        case BINDSTATUS_DOWNLOADINGDATA:
        case BINDSTATUS_ENDDOWNLOADDATA:
            receivedSize_ = progress;
            announcedSize_ = progressMax;
            // More than the bound, announced or arrived: stop before the rest comes.
            if (progress > maxBytes_ || progressMax > maxBytes_) {
                tooLong_ = true;
                return E_ABORT;
            }
            break;
        default:
            break;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT, LPCWSTR) override {
        ReleaseBinding();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD* flags, BINDINFO* info) override {
        // Asks for the server's current copy; the cache entry is gone already as well.
        if (flags != nullptr) *flags |= BINDF_GETNEWESTVERSION | BINDF_PRAGMA_NO_CACHE;
        (void)info;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD, DWORD size, FORMATETC*, STGMEDIUM*) override {
        Lock lock(lock_);
        lastActivity_ = GetTickCount64();
        // `size` is the amount available so far, all of it.
        if (size > maxBytes_) {
            tooLong_ = true;
            return E_ABORT;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID, IUnknown*) override { return S_OK; }

    // IHttpNegotiate
    HRESULT STDMETHODCALLTYPE BeginningTransaction(LPCWSTR, LPCWSTR, DWORD,
                                                   LPWSTR* additionalHeaders) override {
        if (additionalHeaders != nullptr) *additionalHeaders = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnResponse(DWORD responseCode, LPCWSTR, LPCWSTR,
                                         LPWSTR* additionalHeaders) override {
        if (additionalHeaders != nullptr) *additionalHeaders = nullptr;
        Lock lock(lock_);
        lastActivity_ = GetTickCount64();
        httpStatus_ = responseCode;
        // Windows stops the binding here; Wine ignores the answer and saves the error
        // page anyway, which Outcome() then refuses.
        return responseCode >= 400 ? E_ABORT : S_OK;
    }

private:
    static bool IsHttpUrl(LPCWSTR url) {
        if (url == nullptr) return false;
        const std::wstring text(url);
        auto startsWith = [&text](const wchar_t* prefix) {
            const std::wstring p(prefix);
            if (text.size() < p.size()) return false;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (towlower(text[i]) != p[i]) return false;
            }
            return true;
        };
        return startsWith(L"http://") || startsWith(L"https://");
    }

    void ReleaseBinding() {
        Lock lock(lock_);
        if (binding_ != nullptr) {
            binding_->Release();
            binding_ = nullptr;
        }
    }

    static DWORD WINAPI Watch(void* self) {
        static_cast<DownloadCallback*>(self)->WatchUntilFinished();
        return 0;
    }

    void WatchUntilFinished() {
        while (WaitForSingleObject(finished_, kWatchdogPeriodMilliseconds) == WAIT_TIMEOUT) {
            IBinding* stalled = nullptr;
            {
                Lock lock(lock_);
                const ULONGLONG now = GetTickCount64();
                bool abort = now - lastActivity_ >= kDownloadIdleMilliseconds;
                // The slow-retrieval bound: every window must bring the floor's worth.
                if (now - windowStart_ >= kRateWindowMilliseconds) {
                    if (receivedSize_ - windowBytesAtStart_ <
                        kRateFloorBytesPerSecond * kRateWindowSeconds) {
                        tooSlow_ = true;
                        abort = true;
                    }
                    windowStart_ = now;
                    windowBytesAtStart_ = receivedSize_;
                }
                if (binding_ != nullptr && abort) {
                    stalled = binding_;
                    stalled->AddRef();
                    lastActivity_ = now;
                }
            }
            // Aborted outside the lock: the moniker may call back into this object, on
            // this thread or on the one waiting in URLDownloadToFileW.
            if (stalled != nullptr) {
                stalled->Abort();
                stalled->Release();
            }
        }
    }

    CRITICAL_SECTION lock_;
    LONG references_ = 1;
    IBinding* binding_ = nullptr;
    ULONGLONG lastActivity_ = 0;
    DWORD httpStatus_ = 0;
    ULONG receivedSize_ = 0;
    ULONG announcedSize_ = 0;
    const std::uint64_t maxBytes_;
    ULONGLONG windowStart_ = 0;
    ULONG windowBytesAtStart_ = 0;
    bool tooLong_ = false;
    bool tooSlow_ = false;
    bool refusedRedirect_ = false;
    HANDLE finished_ = nullptr;
    HANDLE watchdog_ = nullptr;
};

// WinINet's own timeouts for every session of the process, the moniker's included. Windows
// honours them; Wine accepts them and does nothing, which is why the watchdog exists.
void SetProcessWideTimeouts() {
    static const bool done = [] {
        DWORD timeout = kDownloadIdleMilliseconds;
        for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                             INTERNET_OPTION_RECEIVE_TIMEOUT}) {
            // A failure leaves the watchdog as the only bound, which is enough.
            InternetSetOptionW(nullptr, option, &timeout, sizeof timeout);
        }
        return true;
    }();
    (void)done;
}

HRESULT DownloadOnce(const std::wstring& wideUrl, const fs::path& target, std::uint64_t maxBytes) {
    DownloadCallback callback(maxBytes);
    const Status watchdog = callback.StartWatchdog();
    if (watchdog != 0) return HRESULT_FROM_WIN32(static_cast<DWORD>(watchdog));
    const HRESULT result = URLDownloadToFileW(nullptr, wideUrl.c_str(), target.c_str(), 0, &callback);
    callback.StopWatchdog();
    if (FAILED(result)) return result;
    if (result != S_OK) return INET_E_DOWNLOAD_FAILURE;
    return callback.Outcome();
}

Status NativeDownload(const std::string& url, const fs::path& target, std::uint64_t maxBytes) {
    SetProcessWideTimeouts();
    // The URL is ASCII (the core percent-encodes everything else), so widening each byte
    // is the whole conversion.
    const std::wstring wideUrl(url.begin(), url.end());

    // The moniker downloads through the Internet cache and may hand back the copy it
    // already holds; a stale, validly signed older release would then be installed. A
    // missing or locked entry does not stop the download.
    DeleteUrlCacheEntryW(wideUrl.c_str());

    const HRESULT result = DownloadOnce(wideUrl, target, maxBytes);
    if (result == S_OK) return 0;
    // The moniker writes the file itself and may have put more than the bound there before
    // it was stopped; a failed download leaves nothing of it.
    DeleteFileW(target.c_str());
    DeleteUrlCacheEntryW(wideUrl.c_str());
    return static_cast<Status>(result);
}

// ---------------------------------------------------------------------------------------
// Files

Status NativeCopy(const fs::path& from, const fs::path& to) {
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return static_cast<Status>(GetLastError());
    return 0;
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

Status NativeStartProgram(const NativeString& commandLine) {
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

Status NativeTerminateUpdateInterface(const fs::path& program, const wchar_t* windowTitle) {
    HWND window = FindWindowW(nullptr, windowTitle);
    if (window == nullptr) return 0;

    DWORD processId = 0;
    if (GetWindowThreadProcessId(window, &processId) == 0 || processId == 0) {
        return static_cast<Status>(GetLastError());
    }
    UniqueHandle process(
        OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process.IsValid()) return static_cast<Status>(GetLastError());

    // Only the application's own update interface is closed: any program may open a
    // window with this title, and it is left alone.
    std::vector<wchar_t> image(32768);
    DWORD length = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.Get(), 0, image.data(), &length)) {
        return static_cast<Status>(GetLastError());
    }
    boost::system::error_code error;
    const bool same = fs::equivalent(fs::path(std::wstring(image.data(), length)), program, error);
    if (error) return error.value();
    if (!same) return 0;

    // Nothing is waited for: the pass goes on at once.
    if (!TerminateProcess(process.Get(), 0)) return static_cast<Status>(GetLastError());
    return 0;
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
    HANDLE opened = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return static_cast<Status>(GetLastError());
    handle_ = reinterpret_cast<std::intptr_t>(opened);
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
