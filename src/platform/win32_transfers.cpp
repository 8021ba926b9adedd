// The transfer engine on the Win32 API: a few worker threads, each running one download
// after the other with URLDownloadToFileW, and the calling thread watching over them.
//
// The URL moniker keeps what users rely on: the proxy settings and the certificate store
// of the system, as WinINet applies them. It speaks HTTP/1.1 only, one transfer per
// connection, so the workers are as many as the connections allowed to one server: a
// transfer beyond those would wait inside WinINet for a free connection, where nothing
// tells it apart from a stalled one.
//
// platform.hpp comes before <windows.h>, as in win32.cpp.
#include "platform/native_transfers.hpp"

#include "platform/transfer_clock.hpp"
#include "platform/transfer_limits.hpp"

#include <windows.h>
#include <urlmon.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <string>
#include <vector>

namespace vlto::platform::detail {
namespace {

constexpr std::size_t kWorkers = std::min(kMaxTransfersInFlight, kMaxConnectionsPerServer);

// How often the calling thread looks at the running transfers.
constexpr DWORD kWatchPeriodMilliseconds = 250;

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

// A critical section that lives as long as its owner.
class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&section_); }
    ~CriticalSection() { DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    CRITICAL_SECTION& get() { return section_; }

private:
    CRITICAL_SECTION section_;
};

// COM on the calling thread, for as long as the object lives.
class ComApartment {
public:
    ComApartment() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

bool IsHttpUrl(LPCWSTR url) {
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

// The bind callback of one transfer. URLDownloadToFileW has no timeout of its own and
// reports success for an HTTP error page (it saves the page as the file) and for a body
// cut short, so the callback watches the transfer: it notes the HTTP status, the announced
// and received sizes and the bytes as they come, for the transfer's clock. The batch's
// watchdog asks it whether to abort the binding.
//
// It lives on the stack of its worker and outlives the download, so its reference count
// is only kept for the moniker's sake and never frees anything.
class TransferCallback final : public IBindStatusCallback, public IHttpNegotiate {
public:
    explicit TransferCallback(std::uint64_t maxBytes) : maxBytes_(maxBytes) {}
    ~TransferCallback() { ReleaseBinding(); }
    TransferCallback(const TransferCallback&) = delete;
    TransferCallback& operator=(const TransferCallback&) = delete;

    // The binding to abort, with a reference the caller releases, when the transfer has
    // gone beyond its bound or its clock has run out; null otherwise.
    IBinding* BindingToAbort(TransferClock::Time now) {
        Lock lock(lock_.get());
        if (binding_ == nullptr) return nullptr;
        if (!tooLarge_ && verdict_ == TransferClock::Verdict::kRunning) verdict_ = clock_.Check(now);
        if (!tooLarge_ && verdict_ == TransferClock::Verdict::kRunning) return nullptr;
        binding_->AddRef();
        return binding_;
    }

    // The outcome of the download that URLDownloadToFileW ended with `result`: 0 when the
    // whole resource arrived within its bound. What the callback saw comes first, since
    // an aborted binding says only that it was aborted.
    Status Outcome(HRESULT result) {
        Lock lock(lock_.get());
        if (tooLarge_ || receivedSize_ > maxBytes_) return ERROR_FILE_TOO_LARGE;
        if (verdict_ != TransferClock::Verdict::kRunning)
            return static_cast<Status>(INET_E_CONNECTION_TIMEOUT);
        if (FAILED(result)) return static_cast<Status>(result);
        if (result != S_OK) return static_cast<Status>(INET_E_DOWNLOAD_FAILURE);
        if (refusedRedirect_) return static_cast<Status>(INET_E_REDIRECT_FAILED);
        if (httpStatus_ == 404 || httpStatus_ == 410) return static_cast<Status>(INET_E_OBJECT_NOT_FOUND);
        if (httpStatus_ >= 400) return static_cast<Status>(INET_E_DOWNLOAD_FAILURE);
        // A redirect that was not followed: Wine's moniker saves the redirect's own empty
        // answer when the new location is not http (file:, for instance).
        if (httpStatus_ >= 300) return static_cast<Status>(INET_E_REDIRECT_FAILED);
        // Wine's moniker reports success when the connection closes before the announced
        // length has arrived.
        if (announcedSize_ != 0 && receivedSize_ < announcedSize_)
            return static_cast<Status>(INET_E_DOWNLOAD_FAILURE);
        return 0;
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
        Lock lock(lock_.get());
        if (binding_ != nullptr) binding_->Release();
        binding_ = binding;
        if (binding_ != nullptr) binding_->AddRef();
        // The transfer runs from here: its bounds count from now.
        clock_.Start(Now());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPriority(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnLowResource(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG progress, ULONG progressMax, ULONG statusCode,
                                         LPCWSTR statusText) override {
        Lock lock(lock_.get());
        switch (statusCode) {
        case BINDSTATUS_REDIRECTING:
            // A redirect stays on http or https.
            if (!IsHttpUrl(statusText)) {
                refusedRedirect_ = true;
                return E_ABORT;
            }
            // The next answer's sizes start again from nothing.
            receivedSize_ = 0;
            announcedSize_ = 0;
            break;
        case BINDSTATUS_BEGINDOWNLOADDATA:
        case BINDSTATUS_DOWNLOADINGDATA:
        case BINDSTATUS_ENDDOWNLOADDATA:
            if (progress > receivedSize_) clock_.Add(Now(), progress - receivedSize_);
            receivedSize_ = progress;
            announcedSize_ = progressMax;
            // The moniker has written these bytes already; the abort stops the rest, and
            // the worker deletes the target.
            if (receivedSize_ > maxBytes_ || announcedSize_ > maxBytes_) {
                tooLarge_ = true;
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
    HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) override {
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
        Lock lock(lock_.get());
        httpStatus_ = responseCode;
        // Windows stops the binding here; Wine ignores the answer and saves the error
        // page anyway, which Outcome() then refuses.
        return responseCode >= 400 ? E_ABORT : S_OK;
    }

private:
    void ReleaseBinding() {
        Lock lock(lock_.get());
        if (binding_ != nullptr) {
            binding_->Release();
            binding_ = nullptr;
        }
    }

    const std::uint64_t maxBytes_;
    CriticalSection lock_;
    LONG references_ = 1;
    IBinding* binding_ = nullptr;
    TransferClock clock_;
    TransferClock::Verdict verdict_ = TransferClock::Verdict::kRunning;
    DWORD httpStatus_ = 0;
    std::uint64_t receivedSize_ = 0;
    std::uint64_t announcedSize_ = 0;
    bool refusedRedirect_ = false;
    bool tooLarge_ = false;
};

// WinINet's own bounds for every session of the process, the moniker's included: its
// timeouts (Windows honours them; Wine accepts them and does nothing, which is why the
// watchdog exists) and as many connections to one server as there are workers.
void SetProcessWideOptions() {
    static const bool done = [] {
        DWORD connect = static_cast<DWORD>(kConnectTimeoutSeconds) * 1000;
        DWORD stall = static_cast<DWORD>(kStallSeconds) * 1000;
        // A failure leaves the watchdog as the only bound, which is enough.
        InternetSetOptionW(nullptr, INTERNET_OPTION_CONNECT_TIMEOUT, &connect, sizeof connect);
        InternetSetOptionW(nullptr, INTERNET_OPTION_SEND_TIMEOUT, &stall, sizeof stall);
        InternetSetOptionW(nullptr, INTERNET_OPTION_RECEIVE_TIMEOUT, &stall, sizeof stall);
        DWORD connections = static_cast<DWORD>(kWorkers);
        InternetSetOptionW(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &connections,
                           sizeof connections);
        InternetSetOptionW(nullptr, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, &connections,
                           sizeof connections);
        return true;
    }();
    (void)done;
}

// The size of a file, or 0 when it cannot be read.
std::uint64_t FileSize(const fs::path& file) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

class Batch {
public:
    explicit Batch(DownloadQueue& queue) : queue_(queue) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    Status Run() {
        SetProcessWideOptions();
        std::vector<HANDLE> workers;
        Status notStarted = 0;
        for (std::size_t i = 0; i < kWorkers; ++i) {
            HANDLE worker = CreateThread(nullptr, 0, &Batch::Work, this, 0, nullptr);
            if (worker == nullptr) {
                notStarted = static_cast<Status>(GetLastError());
                break;
            }
            workers.push_back(worker);
        }
        if (workers.empty()) return notStarted;

        // The calling thread is the watchdog until every worker has ended.
        while (WaitForMultipleObjects(static_cast<DWORD>(workers.size()), workers.data(), TRUE,
                                      kWatchPeriodMilliseconds) == WAIT_TIMEOUT) {
            AbortWhatHasRunOut();
        }
        for (HANDLE worker : workers) CloseHandle(worker);

        // Workers that could not join COM took nothing; if none could, the queue still
        // holds requests, and the engine did not run.
        Lock lock(queueLock_.get());
        return exhausted_ ? 0 : comFailure_;
    }

private:
    static DWORD WINAPI Work(void* self) {
        static_cast<Batch*>(self)->WorkUntilEmpty();
        return 0;
    }

    void WorkUntilEmpty() {
        ComApartment com;
        if (FAILED(com.result())) {
            Lock lock(queueLock_.get());
            comFailure_ = static_cast<Status>(com.result());
            return;
        }
        DownloadRequest request;
        while (Take(request)) {
            const Status result = Transfer(request);
            Lock lock(queueLock_.get());
            queue_.Finished(request, result);
        }
    }

    bool Take(DownloadRequest& request) {
        Lock lock(queueLock_.get());
        if (exhausted_) return false;
        if (queue_.Next(request)) return true;
        exhausted_ = true;
        return false;
    }

    Status Transfer(const DownloadRequest& request) {
        // The URL is ASCII (the core percent-encodes everything else), so widening each
        // byte is the whole conversion.
        const std::wstring url(request.url.begin(), request.url.end());
        // The moniker downloads through the Internet cache and may hand back the copy it
        // already holds; a stale, validly signed older release would then be installed.
        // A missing or locked entry does not stop the download.
        DeleteUrlCacheEntryW(url.c_str());

        TransferCallback callback(request.maxBytes);
        Watch(&callback);
        const HRESULT result =
            URLDownloadToFileW(nullptr, url.c_str(), request.target.c_str(), 0, &callback);
        Unwatch(&callback);

        Status outcome = callback.Outcome(result);
        if (outcome == 0 && FileSize(request.target) > request.maxBytes) outcome = ERROR_FILE_TOO_LARGE;
        // The moniker writes the file itself, possibly past the bound before the abort
        // reached it, and saves error pages as if they were the resource.
        if (outcome != 0) DeleteFileW(request.target.c_str());
        return outcome;
    }

    void Watch(TransferCallback* callback) {
        Lock lock(watchLock_.get());
        watched_.push_back(callback);
    }

    void Unwatch(TransferCallback* callback) {
        Lock lock(watchLock_.get());
        watched_.erase(std::remove(watched_.begin(), watched_.end(), callback), watched_.end());
    }

    void AbortWhatHasRunOut() {
        std::vector<IBinding*> runOut;
        {
            Lock lock(watchLock_.get());
            const auto now = Now();
            for (TransferCallback* callback : watched_) {
                if (IBinding* binding = callback->BindingToAbort(now)) runOut.push_back(binding);
            }
        }
        // Aborted outside the lock: the moniker may call back into the callback, on this
        // thread or on the worker waiting in URLDownloadToFileW. Until the binding has
        // stopped, it is aborted again at every look.
        for (IBinding* binding : runOut) {
            binding->Abort();
            binding->Release();
        }
    }

    DownloadQueue& queue_;
    CriticalSection queueLock_;  // every call of the queue, and the two fields below
    bool exhausted_ = false;
    Status comFailure_ = 0;
    CriticalSection watchLock_;
    std::vector<TransferCallback*> watched_;
};

}  // namespace

Status NativeDownloadAll(DownloadQueue& queue) {
    Batch batch(queue);
    return batch.Run();
}

}  // namespace vlto::platform::detail
