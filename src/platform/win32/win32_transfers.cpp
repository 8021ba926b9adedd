// The transfer engine on the Win32 API: WinINet, with the updater's own read loop, on a
// few threads side by side.
//
// The read loop sees every byte as it arrives and hands it to the transfer policy
// (transfer_policy.hpp), which judges status, lengths, redirects and time as it does for
// the POSIX engine; nothing is ever read into a cache (URLDownloadToFileW
// reads a whole body into the Internet cache first, however long it is, and Wine's moniker
// ignores a callback that asks it to stop). The session opens with the user's own proxy
// settings (INTERNET_OPEN_TYPE_PRECONFIG), as the system's other programs do.
//
// WinINet speaks HTTP/1.1 here, one transfer per connection, so a batch runs on as many
// threads as one server is allowed connections: a transfer beyond those would wait inside
// WinINet for a free connection, where its bounds would run while it waits. The calling
// thread is one of them, and takes a helper thread only when it has taken a request, so a
// batch of one runs on the calling thread with at most one short-lived helper. The queue is
// called by one thread at a time, while the others go on transferring (see Batch).
//
// platform.hpp comes before <windows.h>, as in win32.cpp.
#include "platform/common/native_calls.hpp"

#include "platform/common/scoped_handle.hpp"
#include "platform/win32/win32_calls.hpp"
#include "platform/common/transfer_limits.hpp"
#include "platform/common/transfer_policy.hpp"
#include "platform/win32/win32_files.hpp"

#include <windows.h>
#include <shlwapi.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <cwctype>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace vlto::platform {
namespace {

constexpr std::size_t kWorkers = std::min(kMaxTransfersInFlight, kMaxConnectionsPerServer);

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

// Holds a critical section for the length of a scope.
class Lock {
public:
    explicit Lock(CriticalSection& section) : section_(section.get()) {
        EnterCriticalSection(&section_);
    }
    ~Lock() { LeaveCriticalSection(&section_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    CRITICAL_SECTION& section_;
};

// ---------------------------------------------------------------------------------------
// One transfer

using InternetHandle = ScopedHandle<PointerHandleTraits<HINTERNET, &InternetCloseHandle>>;

void SetTimeouts(HINTERNET handle) {
    DWORD connect = kConnectTimeoutSeconds * 1000;
    DWORD idle = kStallSeconds * 1000;
    // A failure leaves the system's defaults, which are bounded too.
    InternetSetOptionW(handle, INTERNET_OPTION_CONNECT_TIMEOUT, &connect, sizeof connect);
    InternetSetOptionW(handle, INTERNET_OPTION_SEND_TIMEOUT, &idle, sizeof idle);
    InternetSetOptionW(handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &idle, sizeof idle);
}

// A read blocks until something arrives or its time-out passes: never longer than the
// policy would let the transfer run anyway, nor, while another attempt is left, much past
// the moment the policy would give this connection up as quiet (a little past, so that
// the policy finds it quiet when the read returns).
void SetReceiveTimeout(HINTERNET request, const TransferPolicy& policy) {
    const auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(policy.LongestWait(now));
    const TransferPolicy::Duration quiet = policy.QuietLeft(now);
    if (quiet != TransferPolicy::Duration::max()) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(quiet) +
                                  std::chrono::milliseconds(50));
    }
    DWORD milliseconds = static_cast<DWORD>(std::max<long long>(wait.count(), 1));
    InternetSetOptionW(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &milliseconds, sizeof milliseconds);
}

// The process's one session. WinINet session handles may be used from several threads;
// connections to a server are kept and reused across the session's requests, and there
// are as many of them to one server as there are workers.
HINTERNET Session() {
    static const InternetHandle session([] {
        DWORD connections = static_cast<DWORD>(kWorkers);
        InternetSetOptionW(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &connections,
                           sizeof connections);
        InternetSetOptionW(nullptr, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, &connections,
                           sizeof connections);
        HINTERNET opened = InternetOpenW(L"vlto_updater", INTERNET_OPEN_TYPE_PRECONFIG, nullptr,
                                         nullptr, 0);
        if (opened != nullptr) SetTimeouts(opened);
        return opened;
    }());
    return session.get();
}

std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

// The system code that stands for each refusal of the policy.
Status ErrorFromVerdict(TransferPolicy::Verdict verdict) {
    using Verdict = TransferPolicy::Verdict;
    switch (verdict) {
        case Verdict::kRunning:
        case Verdict::kComplete: return 0;
        case Verdict::kNotFound: return ERROR_FILE_NOT_FOUND;
        case Verdict::kRefusedStatus: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case Verdict::kTooLarge: return ERROR_FILE_TOO_LARGE;
        case Verdict::kCutShort: return ERROR_INTERNET_CONNECTION_ABORTED;
        case Verdict::kRedirectRefused: return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        case Verdict::kTooManyRedirects: return ERROR_HTTP_REDIRECT_FAILED;
        case Verdict::kStalled:
        case Verdict::kTooSlow:
        case Verdict::kOutOfTime: return ERROR_INTERNET_TIMEOUT;
    }
    return ERROR_HTTP_INVALID_SERVER_RESPONSE;
}

// A failed WinINet call. A read that gave up waiting is the policy's to judge: it knows
// whether the stall or the wall time has passed (the code WinINet itself gives for that
// differs: Wine's is the socket's WSAETIMEDOUT). Anything else is the system's own code.
Status ReadFailure(TransferPolicy& policy) {
    const Status error = static_cast<Status>(GetLastError());
    if (policy.Tick(Now()) != TransferPolicy::Verdict::kRunning) return ErrorFromVerdict(policy.verdict());
    return error;
}

// Copies a response body into `target` as the policy allows it, piece by piece.
// Set by the batch of the calling worker once its caller has given the batch up, so that
// a running transfer ends at its next read instead of running to its end.
thread_local const std::atomic<bool>* tBatchAbandoned = nullptr;

// The connection handle of one worker for the server it fetched from last, kept from one
// request to the next while the worker runs: each request of a worker is opened on it, and
// is closed before the next one is opened, so no two threads ever use one.
class ServerConnection {
public:
    HINTERNET For(const std::wstring& host, INTERNET_PORT port) {
        if (!handle_.valid() || host != host_ || port != port_) {
            handle_.Reset(Win32SystemCalls().InternetConnectW(
                Session(), host.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
            host_ = host;
            port_ = port;
        }
        return handle_.get();
    }

private:
    InternetHandle handle_;
    std::wstring host_;
    INTERNET_PORT port_ = 0;
};

// The connection of the calling worker, while it works on a batch.
thread_local ServerConnection* tConnection = nullptr;

// The answer that ended the transfer now running on this thread, when the policy refused
// it: what a report of the failure names beside its code.
thread_local DownloadFailure tRefusedAnswer;

Status ReadBody(HINTERNET request, HANDLE target, TransferPolicy& policy) {
    std::vector<char> buffer(kReadBufferSize);
    for (;;) {
        if (tBatchAbandoned != nullptr && tBatchAbandoned->load()) return ERROR_CANCELLED;
        SetReceiveTimeout(request, policy);
        // Asking first what has arrived keeps each read from waiting to fill the buffer, so
        // that a dripping server is judged after every drop.
        DWORD available = 0;
        if (!InternetQueryDataAvailable(request, &available, 0, 0)) return ReadFailure(policy);
        if (available == 0) break;
        DWORD got = 0;
        if (!InternetReadFile(request, buffer.data(), std::min<DWORD>(available, kReadBufferSize),
                              &got)) {
            return ReadFailure(policy);
        }
        if (got == 0) break;
        const std::size_t accepted = policy.Body(Now(), got);
        if (const Status written = WriteAll(target, buffer.data(), static_cast<DWORD>(accepted)))
            return written;
        if (policy.failed()) return ErrorFromVerdict(policy.verdict());
    }
    return ErrorFromVerdict(policy.End(Now()));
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

// ASCII only (URLs here are); anything else would not be http or https anyway.
std::string Narrow(const std::wstring& text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

// Empties the target, for a body that starts again from its first byte.
Status EmptyTarget(HANDLE target) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(target, start, nullptr, FILE_BEGIN) || !SetEndOfFile(target))
        return static_cast<Status>(GetLastError());
    return 0;
}

// One request over http or https, for the bytes from the policy's resumeFrom() on. Sets
// `location` (absolute) when the policy follows the answer's redirect, or to `url` itself
// when the whole resource is to be asked again. `unanswered` is set when the connection
// ended before any answer came.
Status FetchOnce(const std::wstring& url, HANDLE target, TransferPolicy& policy,
                 std::wstring& location, bool& unanswered) {
    location.clear();
    unanswered = false;
    UrlParts parts;
    if (!CrackUrl(url, parts)) return static_cast<Status>(ERROR_INTERNET_INVALID_URL);
    if (parts.scheme != INTERNET_SCHEME_HTTP && parts.scheme != INTERNET_SCHEME_HTTPS)
        return static_cast<Status>(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    if (Session() == nullptr) return static_cast<Status>(GetLastError());

    InternetHandle own;
    HINTERNET connection = nullptr;
    if (tConnection != nullptr) {
        connection = tConnection->For(parts.host, parts.port);
    } else {
        own.Reset(Win32SystemCalls().InternetConnectW(Session(), parts.host.c_str(), parts.port,
                                                      nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
        connection = own.get();
    }
    if (connection == nullptr) return static_cast<Status>(GetLastError());
    // The server's current copy, never a cached one (a cached copy of an older release,
    // whatever put it there, is neither read nor even looked at with RELOAD), and nothing
    // written to the cache.
    // Redirects are followed here, so that the policy judges each one. Certificate errors
    // are not ignored: WinINet refuses them unless told otherwise.
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE |
                  INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI |
                  INTERNET_FLAG_KEEP_CONNECTION;
    if (parts.scheme == INTERNET_SCHEME_HTTPS) flags |= INTERNET_FLAG_SECURE;
    InternetHandle request(HttpOpenRequestW(connection, L"GET", parts.object.c_str(), nullptr,
                                            nullptr, nullptr, flags, 0));
    if (!request.valid()) return static_cast<Status>(GetLastError());
    SetTimeouts(request.get());
    SetReceiveTimeout(request.get(), policy);
    const std::wstring range =
        policy.resumeFrom() > 0
            ? L"Range: bytes=" + std::to_wstring(policy.resumeFrom()) + L"-\r\n"
            : std::wstring();
    if (!HttpSendRequestW(request.get(), range.empty() ? nullptr : range.c_str(),
                          static_cast<DWORD>(range.size()), nullptr, 0)) {
        return ReadFailure(policy);
    }

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!HttpQueryInfoW(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                        &size, nullptr)) {
        return static_cast<Status>(GetLastError());
    }
    // A connection closed or reset before a status line came is no answer at all, though
    // WinINet (Wine's) lets the request succeed with a status of 0.
    if (status == 0) {
        unanswered = true;
        return static_cast<Status>(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    }
    std::uint64_t announced = 0;
    const bool lengthKnown =
        ParseLength(QueryHeader(request.get(), HTTP_QUERY_CONTENT_LENGTH), announced);
    std::wstring absolute;
    const std::wstring relative = QueryHeader(request.get(), HTTP_QUERY_LOCATION);
    if (!relative.empty()) {
        std::vector<wchar_t> combined(relative.size() + url.size() + 64);
        DWORD length = static_cast<DWORD>(combined.size());
        if (InternetCombineUrlW(url.c_str(), relative.c_str(), combined.data(), &length,
                                ICU_NO_ENCODE)) {
            absolute.assign(combined.data(), length);
        }
    }
    switch (policy.Answer(static_cast<int>(status), lengthKnown ? &announced : nullptr,
                          Narrow(absolute), Narrow(QueryHeader(request.get(), HTTP_QUERY_CONTENT_RANGE)))) {
        case TransferPolicy::Next::kReadBody: return ReadBody(request.get(), target, policy);
        case TransferPolicy::Next::kRestartBody:
            if (const Status emptied = EmptyTarget(target)) return emptied;
            return ReadBody(request.get(), target, policy);
        case TransferPolicy::Next::kAskWhole:
            if (const Status emptied = EmptyTarget(target)) return emptied;
            location = url;
            return 0;
        case TransferPolicy::Next::kFollow: location = absolute; return 0;
        case TransferPolicy::Next::kStop: break;
    }
    if (policy.verdict() == TransferPolicy::Verdict::kNotFound ||
        policy.verdict() == TransferPolicy::Verdict::kRefusedStatus) {
        tRefusedAnswer.httpStatus = static_cast<int>(status);
        tRefusedAnswer.url = Narrow(url);
    }
    return ErrorFromVerdict(policy.verdict());
}

// A file: URL names a local file; a network share is never opened from one, nor a link,
// nor anything but a file on a disk. It is bounded by the policy as a body is: a file
// larger than the bound is refused before any of it is read.
Status CopyLocalFile(const std::wstring& url, HANDLE target, TransferPolicy& policy) {
    std::vector<wchar_t> path(kMaxPathUnits);
    DWORD length = static_cast<DWORD>(path.size());
    const HRESULT converted = PathCreateFromUrlW(url.c_str(), path.data(), &length, 0);
    // The result is an HRESULT; what is returned is a system error code, as everywhere.
    if (FAILED(converted)) {
        return static_cast<Status>(HRESULT_FACILITY(converted) == FACILITY_WIN32
                                       ? HRESULT_CODE(converted)
                                       : ERROR_INVALID_PARAMETER);
    }
    const std::wstring local(path.data(), length);
    if (local.size() < 3 || local[1] != L':' || local.rfind(L"\\\\", 0) == 0)
        return static_cast<Status>(ERROR_BAD_NETPATH);
    // The link itself is opened, not what it leads to, so that it can be refused.
    KernelHandle source(CreateFileW(local.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!source.valid()) return static_cast<Status>(GetLastError());
    if (GetFileType(source.get()) != FILE_TYPE_DISK) return static_cast<Status>(ERROR_INVALID_FUNCTION);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(source.get(), &information))
        return static_cast<Status>(GetLastError());
    if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return static_cast<Status>(ERROR_CANT_ACCESS_FILE);
    policy.Start(Now());
    const std::uint64_t size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (policy.Answer(200, &size, "") != TransferPolicy::Next::kReadBody)
        return ErrorFromVerdict(policy.verdict());
    std::vector<char> buffer(kReadBufferSize);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source.get(), buffer.data(), kReadBufferSize, &got, nullptr))
            return static_cast<Status>(GetLastError());
        if (got == 0) break;
        const std::size_t accepted = policy.Body(Now(), got);
        if (const Status written = WriteAll(target, buffer.data(), static_cast<DWORD>(accepted)))
            return written;
        if (policy.failed()) return ErrorFromVerdict(policy.verdict());
    }
    return ErrorFromVerdict(policy.End(Now()));
}

bool HasScheme(const std::wstring& url, const wchar_t* scheme) {
    const std::size_t length = std::wcslen(scheme);
    if (url.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (towlower(url[i]) != scheme[i]) return false;
    return true;
}

// One attempt: the request's URL and the redirects it leads to.
Status FetchChain(const std::wstring& url, HANDLE target, TransferPolicy& policy,
                  bool& unanswered) {
    std::wstring current = url;
    for (;;) {
        std::wstring location;
        if (const Status fetched = FetchOnce(current, target, policy, location, unanswered))
            return fetched;
        if (location.empty()) return 0;
        current = location;
    }
}

// Whether the network cut an attempt that failed with `result`: the connection was reset
// or closed before the body ended (`unanswered`: before any answer), or went quiet. A
// reset reaches WinINet's caller as WinINet's own code or as the socket's (WSAECONNRESET),
// depending on where it lands: in the request, the headers or the body.
bool CutByTheNetwork(Status result, const TransferPolicy& policy, bool unanswered) {
    if (policy.failed()) return policy.verdict() == TransferPolicy::Verdict::kCutShort;
    if (unanswered) return true;
    if (result == ERROR_INTERNET_CONNECTION_ABORTED || result == ERROR_INTERNET_CONNECTION_RESET ||
        result == WSAECONNRESET)
        return true;
    // A read that gave up waiting (Wine gives the socket's own code for it).
    return (result == ERROR_INTERNET_TIMEOUT || result == WSAETIMEDOUT) && policy.Quiet(Now());
}

// The wait before a resumed attempt, cut short when the batch is given up.
Status WaitToResume(TransferPolicy::Duration wait) {
    const auto until = Now() + wait;
    while (Now() < until) {
        if (tBatchAbandoned != nullptr && tBatchAbandoned->load()) return ERROR_CANCELLED;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Now());
        Sleep(static_cast<DWORD>(std::clamp<long long>(left.count(), 1, 100)));
    }
    return 0;
}

// Copies the first bytes of the resource, left by an earlier transfer, into the new target:
// at most `maxBytes`, none when the file cannot be opened. `held` is how many were copied.
Status CopyPrefix(const fs::path& prefix, HANDLE target, std::uint64_t maxBytes, std::uint64_t& held) {
    held = 0;
    InputFile source;
    if (source.Open(prefix) != 0) return 0;
    std::vector<char> buffer(kReadBufferSize);
    while (held < maxBytes) {
        std::size_t got = 0;
        if (source.Read(buffer.data(), buffer.size(), got) != 0 || got == 0) break;
        const DWORD kept = static_cast<DWORD>(std::min<std::uint64_t>(got, maxBytes - held));
        if (const Status written = WriteAll(target, buffer.data(), kept)) return written;
        held += kept;
    }
    return 0;
}

// A transfer the network cuts is asked again for its missing bytes, from the request's
// own URL, as the policy allows; every bound runs over all of its attempts.
Status DownloadInto(const std::wstring& url, HANDLE target, const DownloadRequest& request) {
    // The policy runs over the whole chain of redirects, as one transfer.
    TransferPolicy policy(TransferPolicy::Standard(request.maxBytes, request.wallTime));
    if (HasScheme(url, L"file:")) return CopyLocalFile(url, target, policy);
    if (!request.prefix.empty()) {
        std::uint64_t held = 0;
        if (const Status copied = CopyPrefix(request.prefix, target, request.maxBytes, held))
            return copied;
        policy.Continue(held);
    }
    policy.Start(Now());
    for (;;) {
        bool unanswered = false;
        const Status fetched = FetchChain(url, target, policy, unanswered);
        if (fetched == 0 || !CutByTheNetwork(fetched, policy, unanswered)) return fetched;
        TransferPolicy::Duration wait{};
        if (!policy.Resume(Now(), wait)) return policy.failed() ? ErrorFromVerdict(policy.verdict()) : fetched;
        if (const Status waited = WaitToResume(wait)) return waited;
    }
}

// WinINet's refusals of a server's certificate, in words: its own message table says
// little more than the number.
const char* CertificateFault(Status result) {
    switch (result) {
        case ERROR_INTERNET_INVALID_CA:
            return "the certificate's issuer is not trusted (WinINet error 12045)";
        case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
            return "the certificate is out of date: expired or not yet valid (WinINet error 12037)";
        case ERROR_INTERNET_SEC_CERT_CN_INVALID:
            return "the certificate is for another name than the server's (WinINet error 12038)";
        case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
            return "the server asks for a client certificate (WinINet error 12044)";
        case ERROR_INTERNET_SEC_CERT_ERRORS:
            return "the certificate has errors (WinINet error 12055)";
        case ERROR_INTERNET_SEC_CERT_REV_FAILED:
            return "the certificate's revocation could not be checked (WinINet error 12057)";
        case ERROR_INTERNET_SEC_INVALID_CERT:
            return "the certificate is invalid (WinINet error 12169)";
        default: return nullptr;
    }
}

// What the transfer that ended with `result` on this thread can say beyond its code.
DownloadFailure FailureOf(const DownloadRequest& request, Status result) {
    DownloadFailure failure = tRefusedAnswer;
    if (const char* fault = CertificateFault(result)) {
        failure.certificate = true;
        failure.reason = fault;
        failure.url = request.url;
    }
    return failure;
}

// One request, start to end, on the calling thread.
Status Transfer(const DownloadRequest& request) {
    tRefusedAnswer = DownloadFailure{};
    // The URL is ASCII (the core percent-encodes everything else), so widening each byte
    // is the whole conversion.
    const std::wstring url(request.url.begin(), request.url.end());
    // A new file, as every file the platform writes: a link at the name is replaced, never
    // written through.
    PinnedWay way;
    std::wstring path;
    KernelHandle file;
    if (const Status created = CreateNewFile(request.target, GENERIC_WRITE, 0, way, path, file))
        return created;
    // Only into a file on a disk, as on POSIX: a device such as NUL or a pipe is no target.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return ERROR_INVALID_PARAMETER;
    return DownloadInto(url, file.get(), request);
}

// ---------------------------------------------------------------------------------------
// A batch
//
// The queue is not made for several threads, and what it does when a transfer has ended
// (the caller's work on the file that arrived) can take as long as a transfer over a near
// server. So one thread at a time speaks to the queue, and the others go on meanwhile:
// a transfer that ends leaves its outcome in a list and takes a request already fetched
// from the queue, and whichever thread finds nobody speaking passes the outcomes on, in
// the order the transfers ended, and fetches the next requests. A transfer waits for
// the work on the files that arrived only once that work has fallen a few files behind.

// Requests fetched from the queue ahead of a free worker: one for each worker, so that a
// worker whose transfer ends while another thread speaks finds one waiting. Those fetched
// ahead and those ended but not yet passed on count among the requests taken and not yet
// finished, which stay this few: when the work on the files falls behind the transfers,
// the transfers wait for it.
constexpr std::size_t kFetchedAhead = kWorkers;
constexpr std::size_t kMostTaken = kWorkers + kFetchedAhead;
static_assert(kMostTaken <= kMaxTransfersInFlight, "more requests taken than may be in flight");

// Leaves a held critical section for the length of a scope, and enters it again after.
class Unlock {
public:
    explicit Unlock(CriticalSection& section) : section_(section.get()) {
        LeaveCriticalSection(&section_);
    }
    ~Unlock() { EnterCriticalSection(&section_); }
    Unlock(const Unlock&) = delete;
    Unlock& operator=(const Unlock&) = delete;

private:
    CRITICAL_SECTION& section_;
};

class Batch {
public:
    explicit Batch(DownloadQueue& queue) : queue_(queue) { InitializeConditionVariable(&changed_); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    Status Run() {
        WorkUntilEmpty();
        // Nothing is left to take, so no helper is started any more and the list is
        // complete; whichever thread still speaks passes every outcome on before it ends.
        std::vector<HANDLE> helpers;
        {
            Lock lock(lock_);
            for (const KernelHandle& helper : helpers_) helpers.push_back(helper.get());
        }
        for (HANDLE helper : helpers) WaitForSingleObject(helper, INFINITE);
        return 0;
    }

private:
    struct Ended {
        DownloadRequest request;
        Status result;
        DownloadFailure failure;
    };

    static DWORD WINAPI Help(void* self) {
        static_cast<Batch*>(self)->WorkUntilEmpty();
        return 0;
    }

    void WorkUntilEmpty() {
        tBatchAbandoned = &abandoned_;
        ServerConnection connection;
        tConnection = &connection;
        DownloadRequest request;
        while (Take(request)) {
            const Status result = Transfer(request);
            // What the refusal was, in this thread's own record of its last answer.
            DownloadFailure failure = result != 0 ? FailureOf(request, result) : DownloadFailure{};
            Lock lock(lock_);
            ended_.push_back(Ended{std::move(request), result, std::move(failure)});
        }
        tBatchAbandoned = nullptr;
        tConnection = nullptr;
    }

    // The next request to transfer; false once there is none. Passes the ended transfers'
    // outcomes on first when no other thread is speaking to the queue.
    bool Take(DownloadRequest& request) {
        Lock lock(lock_);
        for (;;) {
            if (!speaking_ && (!ended_.empty() || MayFetch())) Speak();
            if (!fetched_.empty()) {
                request = std::move(fetched_.front());
                fetched_.pop_front();
                StartHelper();
                return true;
            }
            // A speaking thread passes on every outcome left before it stops.
            if (exhausted_) return false;
            SleepConditionVariableCS(&changed_, &lock_.get(), INFINITE);
        }
    }

    bool MayFetch() const {
        return !exhausted_ && fetched_.size() < kFetchedAhead && taken_ < kMostTaken;
    }

    // Speaks to the queue until no outcome waits and no more requests may be fetched, the
    // lock held only between the queue's calls; requests first, for the workers that
    // wait for one. Called with the lock held.
    void Speak() {
        speaking_ = true;
        for (;;) {
            if (MayFetch()) {
                DownloadRequest next;
                bool more = false;
                {
                    Unlock unlock(lock_);
                    more = queue_.Next(next);
                }
                if (more) {
                    fetched_.push_back(std::move(next));
                    ++taken_;
                } else {
                    exhausted_ = true;
                }
                WakeAllConditionVariable(&changed_);
                continue;
            }
            if (!ended_.empty()) {
                Ended ended = std::move(ended_.front());
                ended_.pop_front();
                if (ended.result != 0 && abandoned_.load()) ended.result = ERROR_CANCELLED;
                bool abandoned = false;
                {
                    Unlock unlock(lock_);
                    if (ended.result != 0 && ended.result != ERROR_CANCELLED && ended.failure.said())
                        queue_.Explained(ended.request, ended.failure);
                    queue_.Finished(ended.request, ended.result);
                    abandoned = queue_.Abandoned();
                }
                --taken_;
                if (abandoned && !abandoned_.load()) Abandon();
                continue;
            }
            break;
        }
        speaking_ = false;
        WakeAllConditionVariable(&changed_);
    }

    // The caller wants nothing more: the running transfers end at their next read, and
    // the requests fetched ahead end as they would have, without a byte.
    void Abandon() {
        exhausted_ = true;
        abandoned_.store(true);
        for (DownloadRequest& unstarted : fetched_)
            ended_.push_back(Ended{std::move(unstarted), static_cast<Status>(ERROR_CANCELLED), {}});
        fetched_.clear();
    }

    // A request is running: one more worker may take the next one. A helper that cannot
    // be started leaves the work to those there are; the calling thread is always one of
    // them. Called with the lock held.
    void StartHelper() {
        if (helpers_.size() + 1 >= kWorkers) return;
        KernelHandle helper(CreateThread(nullptr, 0, &Batch::Help, this, 0, nullptr));
        if (helper.valid()) helpers_.push_back(std::move(helper));
    }

    DownloadQueue& queue_;
    CriticalSection lock_;        // every field below
    CONDITION_VARIABLE changed_;  // a request fetched, the queue exhausted, or speaking ended
    bool speaking_ = false;       // a thread is calling the queue
    bool exhausted_ = false;      // the queue gave its last request, or was abandoned
    std::atomic<bool> abandoned_{false};
    std::size_t taken_ = 0;                // from the queue and not yet finished
    std::deque<DownloadRequest> fetched_;  // taken from the queue, not yet transferred
    std::deque<Ended> ended_;              // transferred, not yet passed to the queue
    std::vector<KernelHandle> helpers_;
};

}  // namespace

Status native::DownloadAll(DownloadQueue& queue) {
    Batch batch(queue);
    return batch.Run();
}

}  // namespace vlto::platform
