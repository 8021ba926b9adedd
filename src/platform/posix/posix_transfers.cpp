// The transfer engine on POSIX systems: libcurl's multi interface, driven on the calling
// thread. One multi handle lives for the whole process, so the connections it keeps serve
// one batch after the other.
//
// A transfer the network cuts is resumed on its own handle, taken out of the multi handle
// for the wait the policy gives and put back with a Range for the missing bytes; the queue
// hears of it only once it has succeeded or failed for good.
#include "platform/common/native_calls.hpp"

#include "platform/posix/posix_files.hpp"
#include "platform/common/scoped_handle.hpp"
#include "platform/common/transfer_limits.hpp"
#include "platform/common/transfer_policy.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vlto::platform {
namespace {

// The longest wait for the sockets. libcurl calls each transfer's progress function
// whenever it looks at the transfer, which this wait makes at least once a second even
// when nothing arrives, so the stall and rate bounds are judged on time.
constexpr int kPollMilliseconds = 1000;

using MultiHandle = ScopedHandle<PointerHandleTraits<CURLM*, &curl_multi_cleanup>>;
using EasyHandle = ScopedHandle<PointerHandleTraits<CURL*, &curl_easy_cleanup>>;

// libcurl's global state, set up before any handle and torn down after the last.
class CurlLibrary {
public:
    CurlLibrary() : ready_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
    ~CurlLibrary() {
        if (ready_) curl_global_cleanup();
    }
    CurlLibrary(const CurlLibrary&) = delete;
    CurlLibrary& operator=(const CurlLibrary&) = delete;

    bool ready() const { return ready_; }

private:
    bool ready_;
};

// Opens the target of one transfer, held open while the transfer runs. Without blocking,
// so that a FIFO at the name fails here instead of waiting for a reader; and only into a
// regular file.
Status OpenTarget(const fs::path& target, FileDescriptor& file) {
    // A new file, as every file the platform writes: a link at the name is replaced, never
    // written through.
    // CreateNewFile makes it with O_CREAT | O_EXCL | O_NOFOLLOW, so what it opens is the
    // regular file it has just made.
    ParentDirectory parent;
    return CreateNewFile(target, O_WRONLY | O_NONBLOCK, 0644, parent, file);
}

// Copies the first bytes of the resource, left by an earlier transfer, into the new target:
// at most `maxBytes`, none when the file cannot be opened. `held` is how many were copied.
Status CopyPrefix(const fs::path& prefix, int target, std::uint64_t maxBytes, std::uint64_t& held) {
    held = 0;
    InputFile source;
    if (source.Open(prefix) != 0) return 0;
    std::vector<char> buffer(64 * 1024);
    while (held < maxBytes) {
        std::size_t got = 0;
        if (source.Read(buffer.data(), buffer.size(), got) != 0 || got == 0) break;
        const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(got, maxBytes - held));
        if (const Status written = WriteAll(target, buffer.data(), kept)) return written;
        held += kept;
    }
    return 0;
}

// One request while libcurl works on it. It stays at one address from start to finish,
// since libcurl's callbacks hold a pointer to it.
struct Transfer {
    explicit Transfer(DownloadRequest r)
        : request(std::move(r)),
          policy(TransferPolicy::Standard(request.maxBytes, request.wallTime)) {}

    DownloadRequest request;
    EasyHandle easy;
    FileDescriptor file;  // its close can report a late write error of the file system
    Status writeError = 0;
    TransferPolicy policy;
    // The answer now arriving is the one whose body is the file.
    bool keepingBody = false;
    // The policy has judged the headers of the answer now arriving.
    bool judged = false;
    // The answer was a redirect the policy follows: libcurl was stopped at its headers,
    // and the transfer goes on at this URL.
    std::string redirectTo;
    // The answer was a part the policy did not take: libcurl was stopped at its headers,
    // and the whole resource is asked again.
    bool askWhole = false;
    // The connection brought nothing for the policy's quiet bound: libcurl was stopped.
    bool quiet = false;
    // Out of the multi handle until then, waiting to be resumed.
    std::optional<std::chrono::steady_clock::time_point> resumeAt;
    // The status of the last answer the policy judged, and the URL that gave it, for a
    // report of a refused answer.
    long answerStatus = 0;
    std::string answeredUrl;
    // libcurl's own words for a failure, which say more than its code (the certificate's
    // fault, say).
    char engineError[CURL_ERROR_SIZE] = {};
};

std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

// Empties the target, for a body that starts again from its first byte.
Status EmptyTarget(Transfer& transfer) {
    if (::ftruncate(transfer.file.get(), 0) != 0) return errno;
    if (::lseek(transfer.file.get(), 0, SEEK_SET) != 0) return errno;
    return 0;
}

// An answer's header, empty when it has none.
std::string HeaderOf(CURL* easy, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr || header->value == nullptr) {
        return {};
    }
    return header->value;
}

using UrlHandle = ScopedHandle<PointerHandleTraits<CURLU*, &curl_url_cleanup>>;

// The answer's Location header as an absolute URL, resolved against the URL it answered;
// empty when there is none or it cannot be resolved.
std::string AbsoluteLocation(CURL* easy) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr || header->value == nullptr || header->value[0] == '\0') {
        return {};
    }
    char* current = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr)
        return {};
    UrlHandle url(curl_url());
    if (!url.valid() || curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, header->value,
                     CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
        return {};
    }
    char* resolved = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK || resolved == nullptr)
        return {};
    std::string absolute(resolved);
    curl_free(resolved);
    return absolute;
}

// Called for each header line of every answer, the redirects' included. At the end of an
// answer's headers the policy judges its status, announced length and location; libcurl
// follows no redirect itself, so each one is the policy's to judge. Returning less than
// was offered stops the transfer there, before any of the body is read: a refused answer,
// and a redirect (whose body nobody needs, however long it is).
size_t JudgeHeaders(char* data, size_t size, size_t count, void* context) {
    Transfer& transfer = *static_cast<Transfer*>(context);
    const std::size_t offered = size * count;
    // Each answer begins with its status line.
    if (offered >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        transfer.keepingBody = false;
        transfer.judged = false;
        return offered;
    }
    const bool endOfHeaders = (offered == 2 && data[0] == '\r' && data[1] == '\n') ||
                              (offered == 1 && data[0] == '\n');
    // Trailers after a body end with an empty line as well; they are judged no more.
    if (!endOfHeaders || transfer.judged) return offered;
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // An interim answer (100 Continue), or a proxy's answer to CONNECT: the final one follows.
    if (status < 200) return offered;
    transfer.judged = true;
    transfer.answerStatus = status;
    char* answered = nullptr;
    if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_EFFECTIVE_URL, &answered) == CURLE_OK &&
        answered != nullptr) {
        transfer.answeredUrl = answered;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const std::uint64_t announced = static_cast<std::uint64_t>(length);
    const std::string location = AbsoluteLocation(transfer.easy.get());
    const std::string range = HeaderOf(transfer.easy.get(), "Content-Range");
    switch (transfer.policy.Answer(static_cast<int>(status), length >= 0 ? &announced : nullptr,
                                   location, range)) {
        case TransferPolicy::Next::kReadBody:
            transfer.keepingBody = true;
            return offered;
        case TransferPolicy::Next::kRestartBody:
            transfer.writeError = EmptyTarget(transfer);
            if (transfer.writeError != 0) return 0;
            transfer.keepingBody = true;
            return offered;
        case TransferPolicy::Next::kAskWhole:
            transfer.writeError = EmptyTarget(transfer);
            transfer.askWhole = transfer.writeError == 0;
            return 0;
        case TransferPolicy::Next::kFollow:
            transfer.redirectTo = location;
            return 0;
        case TransferPolicy::Next::kStop: return 0;
    }
    return 0;
}

// Writes what the policy lets through: returning fewer bytes than offered makes libcurl
// abort the transfer, so the target never holds a byte beyond the bound. The errno of a
// failed write is kept, so that the disk's error is reported.
size_t WriteBody(char* data, size_t size, size_t count, void* context) {
    Transfer& transfer = *static_cast<Transfer*>(context);
    if (!transfer.keepingBody) return 0;
    const std::size_t offered = size * count;
    const std::size_t accepted = transfer.policy.Body(Now(), offered);
    if (accepted > 0) {
        transfer.writeError = WriteAll(transfer.file.get(), data, accepted);
        if (transfer.writeError != 0) return 0;
    }
    if (transfer.policy.failed()) return accepted < offered ? accepted : 0;
    return accepted;
}

// libcurl calls this only once the transfer has left the queue of those waiting for a
// connection, so its first call starts the policy's clock, and the others' waits
// never count against it.
int JudgeProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Transfer& transfer = *static_cast<Transfer*>(context);
    const auto now = Now();
    if (transfer.policy.Tick(now) != TransferPolicy::Verdict::kRunning) return 1;
    transfer.quiet = transfer.policy.Quiet(now);
    return transfer.quiet ? 1 : 0;
}

// Collects the first failure of a run of curl_easy_setopt calls.
class Options {
public:
    explicit Options(CURL* easy) : easy_(easy) {}
    template <typename Value>
    Options& Set(CURLoption option, Value value) {
        const CURLcode set = curl_easy_setopt(easy_, option, value);
        if (result_ == CURLE_OK) result_ = set;
        return *this;
    }
    CURLcode result() const { return result_; }

private:
    CURL* easy_;
    CURLcode result_ = CURLE_OK;
};

bool IsHttps(const std::string& url) {
    static const char kScheme[] = "https://";
    if (url.size() < sizeof kScheme - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof kScheme; ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kScheme[i]) return false;
    }
    return true;
}

// libcurl's receive buffer for one transfer, which it holds for as long as the transfer
// runs: its default (16 KiB) for a large file, no more than the file for a small one,
// since 256 transfers in flight at 16 KiB would be 4 MiB. libcurl takes no less than 1 KiB.
long ReceiveBufferBytes(std::uint64_t maxBytes) {
    constexpr std::uint64_t kSmallest = 1024;
    constexpr std::uint64_t kLargest = CURL_MAX_WRITE_SIZE;
    return static_cast<long>(maxBytes < kSmallest ? kSmallest
                             : maxBytes > kLargest ? kLargest
                                                   : maxBytes);
}

CURLcode Configure(Transfer& transfer, const std::string& url) {
    Options options(transfer.easy.get());
    options.Set(CURLOPT_URL, url.c_str())
        .Set(CURLOPT_BUFFERSIZE, ReceiveBufferBytes(transfer.request.maxBytes))
        .Set(CURLOPT_PRIVATE, static_cast<void*>(&transfer))
        .Set(CURLOPT_ERRORBUFFER, transfer.engineError)
        .Set(CURLOPT_HEADERFUNCTION, &JudgeHeaders)
        .Set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer))
        .Set(CURLOPT_WRITEFUNCTION, &WriteBody)
        .Set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer))
        .Set(CURLOPT_NOPROGRESS, 0L)
        .Set(CURLOPT_XFERINFOFUNCTION, &JudgeProgress)
        .Set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer))
        // file: URLs are read by CopyLocalFile, never by libcurl.
        .Set(CURLOPT_PROTOCOLS_STR, "http,https")
        // Redirects are the policy's (JudgeHeaders).
        .Set(CURLOPT_FOLLOWLOCATION, 0L)
        .Set(CURLOPT_SSL_VERIFYPEER, 1L)
        .Set(CURLOPT_SSL_VERIFYHOST, 2L)
        // Timeouts must not arrive as SIGALRM in a process that installs no handler for it.
        .Set(CURLOPT_NOSIGNAL, 1L)
        .Set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds)
        .Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))
        // Over TLS, while the first connection to a server is being made, the next
        // transfers wait for its handshake to tell whether it multiplexes, instead of each
        // opening a connection of its own. Plain http never multiplexes here, and there
        // libcurl would learn that only from the first answer: a server that never answers
        // would hold every other transfer back.
        .Set(CURLOPT_PIPEWAIT, IsHttps(url) ? 1L : 0L);
    return options.result();
}

// libcurl's own codes are not errno values (its 28 is a time-out, errno's 28 a full
// disk), so a failure that libcurl reports comes back as the errno that says the same.
Status ErrnoFromCurl(CURLcode result) {
    switch (result) {
        case CURLE_OK: return 0;
        case CURLE_UNSUPPORTED_PROTOCOL: return EPROTONOSUPPORT;
        case CURLE_URL_MALFORMAT: return EINVAL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST: return EHOSTUNREACH;
        case CURLE_COULDNT_CONNECT: return ECONNREFUSED;
        case CURLE_OPERATION_TIMEDOUT: return ETIMEDOUT;
        case CURLE_HTTP_RETURNED_ERROR: return ENOENT;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING: return ECONNRESET;
        case CURLE_SEND_ERROR: return EPIPE;
        case CURLE_TOO_MANY_REDIRECTS: return ELOOP;
        case CURLE_FILESIZE_EXCEEDED: return EFBIG;
        case CURLE_OUT_OF_MEMORY: return ENOMEM;
        case CURLE_WRITE_ERROR: return EIO;
        // The server's certificate is not one the system trusts for that name.
        case CURLE_PEER_FAILED_VERIFICATION: return EKEYREJECTED;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE: return EPROTO;
        case CURLE_FILE_COULDNT_READ_FILE: return ENOENT;
        case CURLE_ABORTED_BY_CALLBACK: return ECANCELED;
        default: return EPROTO;
    }
}

// The errno that stands for each refusal of the policy.
Status ErrnoFromVerdict(TransferPolicy::Verdict verdict) {
    using Verdict = TransferPolicy::Verdict;
    switch (verdict) {
        case Verdict::kRunning:
        case Verdict::kComplete: return 0;
        case Verdict::kNotFound: return ENOENT;
        case Verdict::kRefusedStatus: return EPROTO;
        case Verdict::kTooLarge: return EFBIG;
        case Verdict::kCutShort: return ECONNRESET;
        case Verdict::kRedirectRefused: return EPROTONOSUPPORT;
        case Verdict::kTooManyRedirects: return ELOOP;
        case Verdict::kStalled:
        case Verdict::kTooSlow:
        case Verdict::kOutOfTime: return ETIMEDOUT;
    }
    return EPROTO;
}

// The outcome of a transfer that libcurl has finished with `result`. The disk's error
// comes first, then the policy's verdict; libcurl's own code only for what the policy
// never saw (no connection, a reset, a TLS failure).
Status Outcome(Transfer& transfer, CURLcode result) {
    const Status closed = transfer.file.Close();
    if (transfer.writeError != 0) return transfer.writeError;
    if (transfer.policy.failed()) return ErrnoFromVerdict(transfer.policy.verdict());
    if (transfer.quiet) return ETIMEDOUT;
    // libcurl's own check of the announced length comes as a partial file; the policy
    // judges the length itself.
    if (result == CURLE_OK || result == CURLE_PARTIAL_FILE) {
        if (!transfer.keepingBody) return EPROTO;  // no answer at all
        if (const Status ended = ErrnoFromVerdict(transfer.policy.End(Now())); ended != 0)
            return ended;
        if (result != CURLE_OK) return ErrnoFromCurl(result);
        return closed;
    }
    return ErrnoFromCurl(result);
}

// What a failed transfer can say beyond its code: the refused answer, or libcurl's own
// words for a certificate it would not trust.
DownloadFailure FailureOf(const Transfer& transfer, CURLcode result) {
    DownloadFailure failure;
    const TransferPolicy::Verdict verdict = transfer.policy.verdict();
    if (transfer.policy.failed() && (verdict == TransferPolicy::Verdict::kNotFound ||
                                     verdict == TransferPolicy::Verdict::kRefusedStatus)) {
        failure.httpStatus = static_cast<int>(transfer.answerStatus);
        failure.url = transfer.answeredUrl.empty() ? transfer.request.url : transfer.answeredUrl;
    }
    // Since libcurl 7.62 an untrusted issuer, a name that does not match and a date out of
    // range all come as a failed verification of the peer. (A CA bundle that cannot be
    // read is this machine's fault, not the server's certificate.)
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
        failure.certificate = true;
        failure.reason = transfer.engineError[0] != '\0' ? transfer.engineError
                                                         : curl_easy_strerror(result);
        failure.url = transfer.request.url;
    }
    return failure;
}

// Whether the network cut the transfer that libcurl finished with `result`, so that it may
// be resumed: the connection was reset or closed before the body ended, or went quiet.
bool CutByTheNetwork(Transfer& transfer, CURLcode result) {
    if (transfer.writeError != 0) return false;
    if (transfer.policy.failed())
        return transfer.policy.verdict() == TransferPolicy::Verdict::kCutShort;
    if (transfer.quiet) return true;
    switch (result) {
        case CURLE_OK:
        case CURLE_PARTIAL_FILE:
            return transfer.keepingBody &&
                   transfer.policy.End(Now()) == TransferPolicy::Verdict::kCutShort;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING: return true;
        default: return false;
    }
}

bool IsFileUrl(const std::string& url) {
    static const char kScheme[] = "file:";
    if (url.size() < sizeof kScheme - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof kScheme; ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kScheme[i]) return false;
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The local path a file: URL names: file:/path, file:///path or file://localhost/path,
// its percent escapes decoded. Any other host, and a path with a zero byte, is EINVAL.
Status LocalPathOfFileUrl(const std::string& url, std::string& path) {
    std::string rest = url.substr(5);
    if (rest.compare(0, 2, "//") == 0) {
        const std::size_t pathStart = rest.find('/', 2);
        if (pathStart == std::string::npos) return EINVAL;
        std::string host = rest.substr(2, pathStart - 2);
        for (char& c : host)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!host.empty() && host != "localhost") return EINVAL;
        rest = rest.substr(pathStart);
    }
    if (rest.empty() || rest[0] != '/') return EINVAL;
    path.clear();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 &&
            HexValue(rest[i + 2]) >= 0) {
            c = static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
            i += 2;
        }
        if (c == '\0') return EINVAL;
        path += c;
    }
    return 0;
}

// Opens a file: URL's file, only a regular file reached without a link at its name, and
// copies it into `target` under the policy: a file larger than the bound is refused
// before any of it is read, and one that grows meanwhile stops at the bound.
Status CopyLocalFile(Transfer& transfer) {
    std::string path;
    if (const Status parsed = LocalPathOfFileUrl(transfer.request.url, path); parsed != 0)
        return parsed;
    // Without blocking, so that a FIFO fails at once instead of waiting for a writer.
    FileDescriptor source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!source.valid()) return errno;
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return EINVAL;
    TransferPolicy& policy = transfer.policy;
    policy.Start(Now());
    const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
    if (policy.Answer(200, &size, "") != TransferPolicy::Next::kReadBody)
        return ErrnoFromVerdict(policy.verdict());
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        const std::size_t accepted = policy.Body(Now(), static_cast<std::size_t>(got));
        if (const Status written = WriteAll(transfer.file.get(), buffer.data(), accepted))
            return written;
        if (policy.failed()) return ErrnoFromVerdict(policy.verdict());
    }
    // A file that shrank while it was read ends short of its size: cut short.
    return ErrnoFromVerdict(policy.End(Now()));
}

class Engine {
public:
    Engine() {
        if (!library_.ready()) return;
        multi_.Reset(curl_multi_init());
        if (!multi_.valid()) return;
        CURLM* multi = multi_.get();
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                          static_cast<long>(kMaxConnectionsPerServer));
        curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(kMaxStreams));
        // The connections kept between batches.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxConnectionsPerServer));
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Status Run(DownloadQueue& queue) {
        if (!multi_.valid()) return ENOMEM;
        bool more = true;
        bool connectionsChosen = false;
        Status failure = 0;
        while (failure == 0) {
            // A request leaves the queue only when a place is free.
            while (more && running_.size() < kMaxTransfersInFlight) {
                DownloadRequest request;
                if (!queue.Next(request)) {
                    more = false;
                    break;
                }
                auto transfer = std::make_unique<Transfer>(std::move(request));
                if (IsFileUrl(transfer->request.url)) {
                    queue.Finished(transfer->request, CopyFromFileUrl(*transfer));
                    if (queue.Abandoned()) more = false;
                    continue;
                }
                if (!connectionsChosen) {
                    AllowConnectionsPerServer(IsHttps(transfer->request.url)
                                                  ? 1
                                                  : kMaxConnectionsPerServer);
                    connectionsChosen = true;
                }
                if (const Status started = Start(*transfer); started != 0) {
                    Retire(*transfer);
                    queue.Finished(transfer->request, started);
                    if (queue.Abandoned()) more = false;
                    continue;
                }
                running_.push_back(std::move(transfer));
            }
            if (running_.empty()) break;
            if (WakeResumed(queue) > 0) {
                if (queue.Abandoned()) break;
                continue;
            }

            int active = 0;
            if (const CURLMcode performed = curl_multi_perform(multi_.get(), &active);
                performed != CURLM_OK) {
                failure = performed == CURLM_OUT_OF_MEMORY ? ENOMEM : EIO;
                break;
            }
            if (FinishDone(queue) > 0) {
                if (queue.Abandoned()) break;
                continue;
            }
            if (const CURLMcode polled =
                    curl_multi_poll(multi_.get(), nullptr, 0, PollMilliseconds(), nullptr);
                polled != CURLM_OK) {
                failure = polled == CURLM_OUT_OF_MEMORY ? ENOMEM : EIO;
            }
        }
        // The engine itself failed, or the caller gave the batch up: every transfer still
        // running ends with that failure.
        const Status ended = failure != 0 ? failure : ECANCELED;
        while (!running_.empty()) {
            std::unique_ptr<Transfer> transfer = std::move(running_.back());
            running_.pop_back();
            Retire(*transfer);
            transfer->file.Close();
            queue.Finished(transfer->request, ended);
        }
        return failure;
    }

private:
    // Over TLS a batch starts on one connection, which HTTP/2 multiplexes up to the
    // streams the server allows; the transfers beyond that wait for a stream of their own
    // to end instead of opening another connection, whose handshake and TLS state (some
    // 6 MiB with the certificate store) would buy nothing the first cannot carry. Once an
    // answer comes over anything but HTTP/2, each transfer needs a connection of its own,
    // and the server gets as many as over plain HTTP.
    void AllowConnectionsPerServer(std::size_t connections) {
        if (connections == connectionsPerServer_) return;
        connectionsPerServer_ = connections;
        curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                          static_cast<long>(connections));
    }

    void NoteProtocol(CURL* easy) {
        if (connectionsPerServer_ == kMaxConnectionsPerServer) return;
        long version = 0;
        if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return;
        if (version != 0 && version != CURL_HTTP_VERSION_2_0)
            AllowConnectionsPerServer(kMaxConnectionsPerServer);
    }

    Status Start(Transfer& transfer) {
        if (const Status opened = OpenTarget(transfer.request.target, transfer.file); opened != 0)
            return opened;
        if (!transfer.request.prefix.empty()) {
            std::uint64_t held = 0;
            if (const Status copied = CopyPrefix(transfer.request.prefix, transfer.file.get(),
                                                 transfer.request.maxBytes, held))
                return copied;
            transfer.policy.Continue(held);
        }
        // A new handle for every transfer: its receive buffer is sized for this transfer
        // alone (libcurl takes a size only before the buffer exists, and a handle reused
        // while its connection carries other streams keeps the old one), and a finished
        // transfer holds no memory. The connections, and with them the TLS sessions, are
        // the multi handle's and stay.
        transfer.easy.Reset(curl_easy_init());
        if (!transfer.easy.valid()) return ENOMEM;
        if (const CURLcode configured = Configure(transfer, transfer.request.url);
            configured != CURLE_OK)
            return ErrnoFromCurl(configured);
        if (const std::uint64_t from = transfer.policy.resumeFrom(); from > 0) {
            const std::string range = std::to_string(from) + "-";
            if (const CURLcode ranged = curl_easy_setopt(transfer.easy.get(), CURLOPT_RANGE, range.c_str()))
                return ErrnoFromCurl(ranged);
        }
        if (const CURLMcode added = curl_multi_add_handle(multi_.get(), transfer.easy.get());
            added != CURLM_OK)
            return added == CURLM_OUT_OF_MEMORY ? ENOMEM : EINVAL;
        return 0;
    }

    // A transfer that JudgeHeaders stopped at a redirect the policy follows starts again
    // at the new location, on the same handle, with the same target and policy. False
    // when there is no such redirect to follow.
    bool FollowRedirect(Transfer& transfer) {
        if (transfer.redirectTo.empty() || transfer.policy.failed()) return false;
        const std::string next = std::move(transfer.redirectTo);
        transfer.redirectTo.clear();
        transfer.keepingBody = false;
        transfer.judged = false;
        CURL* const easy = transfer.easy.get();
        curl_multi_remove_handle(multi_.get(), easy);
        Options options(easy);
        options.Set(CURLOPT_URL, next.c_str()).Set(CURLOPT_PIPEWAIT, IsHttps(next) ? 1L : 0L);
        // When the handle cannot start again, the transfer ends with libcurl's result.
        return options.result() == CURLE_OK && curl_multi_add_handle(multi_.get(), easy) == CURLM_OK;
    }

    // Puts the transfer back into the multi handle for its next attempt: at the request's
    // own URL (its redirects are followed again), for the bytes from the policy's
    // resumeFrom() on.
    bool AskAgain(Transfer& transfer) {
        transfer.keepingBody = false;
        transfer.judged = false;
        transfer.askWhole = false;
        transfer.quiet = false;
        transfer.redirectTo.clear();
        transfer.resumeAt.reset();
        const std::uint64_t from = transfer.policy.resumeFrom();
        const std::string range = from > 0 ? std::to_string(from) + "-" : std::string();
        CURL* const easy = transfer.easy.get();
        Options options(easy);
        options.Set(CURLOPT_URL, transfer.request.url.c_str())
            .Set(CURLOPT_RANGE, from > 0 ? range.c_str() : nullptr)
            .Set(CURLOPT_PIPEWAIT, IsHttps(transfer.request.url) ? 1L : 0L);
        return options.result() == CURLE_OK && curl_multi_add_handle(multi_.get(), easy) == CURLM_OK;
    }

    // A transfer that the network cut waits out of the multi handle for the time the
    // policy gives; false when it is not to be resumed.
    bool WaitToResume(Transfer& transfer, CURLcode result) {
        if (!CutByTheNetwork(transfer, result)) return false;
        TransferPolicy::Duration wait{};
        const auto now = Now();
        if (!transfer.policy.Resume(now, wait)) return false;
        curl_multi_remove_handle(multi_.get(), transfer.easy.get());
        transfer.resumeAt = now + wait;
        return true;
    }

    // Puts back every waiting transfer whose wait is over, and finishes those whose bounds
    // ran out meanwhile; returns how many it finished.
    int WakeResumed(DownloadQueue& queue) {
        const auto now = Now();
        int finished = 0;
        for (std::size_t i = 0; i < running_.size();) {
            Transfer& transfer = *running_[i];
            Status ended = 0;
            if (!transfer.resumeAt) {
                ++i;
                continue;
            }
            if (transfer.policy.Tick(now) != TransferPolicy::Verdict::kRunning) {
                ended = ErrnoFromVerdict(transfer.policy.verdict());
            } else if (*transfer.resumeAt > now) {
                ++i;
                continue;
            } else if (!AskAgain(transfer)) {
                ended = ENOMEM;
            } else {
                ++i;
                continue;
            }
            std::unique_ptr<Transfer> done = std::move(running_[i]);
            running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
            Retire(*done);
            done->file.Close();
            queue.Finished(done->request, ended);
            ++finished;
            if (queue.Abandoned()) break;
        }
        return finished;
    }

    // The wait for the sockets: no longer than until the next transfer's resumption.
    int PollMilliseconds() const {
        const auto now = Now();
        long long wait = kPollMilliseconds;
        for (const auto& transfer : running_) {
            if (!transfer->resumeAt) continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*transfer->resumeAt - now);
            wait = std::min<long long>(wait, std::max<long long>(left.count() + 1, 0));
        }
        return static_cast<int>(wait);
    }

    // Copies a file: URL's file into the request's target, there and then.
    static Status CopyFromFileUrl(Transfer& transfer) {
        if (const Status opened = OpenTarget(transfer.request.target, transfer.file); opened != 0)
            return opened;
        const Status copied = CopyLocalFile(transfer);
        const Status closed = transfer.file.Close();
        return copied != 0 ? copied : closed;
    }

    // Takes the handle back from libcurl and frees it.
    void Retire(Transfer& transfer) {
        if (!transfer.easy.valid()) return;
        curl_multi_remove_handle(multi_.get(), transfer.easy.get());
        transfer.easy.Reset();
    }

    // Reports every transfer that libcurl has finished; returns how many there were.
    int FinishDone(DownloadQueue& queue) {
        int finished = 0;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            // The message does not outlive the removal of its handle.
            CURL* const easy = message->easy_handle;
            const CURLcode result = message->data.result;
            const auto found = std::find_if(running_.begin(), running_.end(),
                                            [easy](const auto& t) { return t->easy.get() == easy; });
            if (found == running_.end()) continue;
            NoteProtocol(easy);
            if (FollowRedirect(**found)) continue;
            if ((*found)->askWhole) {
                curl_multi_remove_handle(multi_.get(), easy);
                if (AskAgain(**found)) continue;
            }
            if (WaitToResume(**found, result)) continue;
            std::unique_ptr<Transfer> transfer = std::move(*found);
            running_.erase(found);
            Retire(*transfer);
            const Status outcome = Outcome(*transfer, result);
            if (outcome != 0) {
                if (const DownloadFailure failure = FailureOf(*transfer, result); failure.said())
                    queue.Explained(transfer->request, failure);
            }
            queue.Finished(transfer->request, outcome);
            ++finished;
        }
        return finished;
    }

    CurlLibrary library_;  // first in, last out
    MultiHandle multi_;
    std::size_t connectionsPerServer_ = kMaxConnectionsPerServer;
    std::vector<std::unique_ptr<Transfer>> running_;
};

}  // namespace

Status native::DownloadAll(DownloadQueue& queue) {
    static Engine engine;
    return engine.Run(queue);
}

}  // namespace vlto::platform
