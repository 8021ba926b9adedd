// The transfer engine on POSIX systems: libcurl's multi interface, driven on the calling
// thread. One multi handle lives for the whole process, so the connections it keeps serve
// one batch after the other.
#include "platform/native_calls.hpp"

#include "platform/posix_files.hpp"
#include "platform/scoped_handle.hpp"
#include "platform/transfer_clock.hpp"
#include "platform/transfer_limits.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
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
    file.Reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!file.valid()) return errno;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return errno;
    return S_ISREG(status.st_mode) ? 0 : EINVAL;
}

// One request while libcurl works on it. It stays at one address from start to finish,
// since libcurl's callbacks hold a pointer to it.
struct Transfer {
    explicit Transfer(DownloadRequest r) : request(std::move(r)) {}

    DownloadRequest request;
    EasyHandle easy;
    FileDescriptor file;  // its close can report a late write error of the file system
    std::uint64_t written = 0;
    Status writeError = 0;
    bool tooLarge = false;
    TransferClock clock;
    TransferClock::Verdict verdict = TransferClock::Verdict::kRunning;
};

// Takes what fits under the request's bound and refuses the rest: returning fewer bytes
// than offered makes libcurl abort the transfer, so the target never holds a byte beyond
// the bound. The errno of a failed write is kept, so that the disk's error is reported.
size_t WriteBody(char* data, size_t size, size_t count, void* context) {
    Transfer& transfer = *static_cast<Transfer*>(context);
    const std::size_t offered = size * count;
    const std::uint64_t room = transfer.request.maxBytes - transfer.written;
    const std::size_t accepted = offered <= room ? offered : static_cast<std::size_t>(room);
    if (accepted > 0) {
        transfer.writeError = WriteAll(transfer.file.get(), data, accepted);
        if (transfer.writeError != 0) return 0;
        transfer.written += accepted;
        transfer.clock.Add(std::chrono::steady_clock::now(), accepted);
    }
    if (accepted < offered) transfer.tooLarge = true;
    return accepted;
}

// libcurl calls this only once the transfer has left the queue of those waiting for a
// connection, so its first call starts the transfer's clock, and the others' waits
// never count against it.
int JudgeProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Transfer& transfer = *static_cast<Transfer*>(context);
    transfer.verdict = transfer.clock.Check(std::chrono::steady_clock::now());
    return transfer.verdict == TransferClock::Verdict::kRunning ? 0 : 1;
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

CURLcode Configure(Transfer& transfer) {
    Options options(transfer.easy.get());
    options.Set(CURLOPT_URL, transfer.request.url.c_str())
        .Set(CURLOPT_PRIVATE, static_cast<void*>(&transfer))
        .Set(CURLOPT_WRITEFUNCTION, &WriteBody)
        .Set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer))
        .Set(CURLOPT_NOPROGRESS, 0L)
        .Set(CURLOPT_XFERINFOFUNCTION, &JudgeProgress)
        .Set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer))
        .Set(CURLOPT_PROTOCOLS_STR, "http,https,file")
        // A server may send the client elsewhere, but never to a local file or another
        // scheme.
        .Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
        .Set(CURLOPT_FOLLOWLOCATION, 1L)
        .Set(CURLOPT_MAXREDIRS, kMaxRedirects)
        .Set(CURLOPT_FAILONERROR, 1L)
        .Set(CURLOPT_SSL_VERIFYPEER, 1L)
        .Set(CURLOPT_SSL_VERIFYHOST, 2L)
        // Timeouts must not arrive as SIGALRM in a process that installs no handler for it.
        .Set(CURLOPT_NOSIGNAL, 1L)
        .Set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds)
        .Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Over TLS, while the first connection to a server is being made, the next transfers
    // wait for its handshake to tell whether it multiplexes, instead of each opening a
    // connection of its own. Plain http never multiplexes here, and there libcurl would
    // learn that only from the first answer: a server that never answers would hold every
    // other transfer back.
    if (IsHttps(transfer.request.url)) options.Set(CURLOPT_PIPEWAIT, 1L);
    // A length announced beyond the bound fails before any byte is written. libcurl
    // takes 0 as no bound, so an empty bound is left to WriteBody alone.
    if (transfer.request.maxBytes > 0) {
        const auto largest = static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max());
        options.Set(CURLOPT_MAXFILESIZE_LARGE,
                    static_cast<curl_off_t>(std::min(transfer.request.maxBytes, largest)));
    }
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

// The outcome of a transfer that libcurl has finished with `result`. The causes that
// this engine knows better than libcurl's code come first.
Status Outcome(Transfer& transfer, CURLcode result) {
    const Status closed = transfer.file.Close();
    if (transfer.writeError != 0) return transfer.writeError;
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) return EFBIG;
    if (transfer.verdict != TransferClock::Verdict::kRunning) return ETIMEDOUT;
    if (result != CURLE_OK) return ErrnoFromCurl(result);
    return closed;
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
                if (const Status started = Start(*transfer); started != 0) {
                    Retire(*transfer);
                    queue.Finished(transfer->request, started);
                    continue;
                }
                running_.push_back(std::move(transfer));
            }
            if (running_.empty()) break;

            int active = 0;
            if (const CURLMcode performed = curl_multi_perform(multi_.get(), &active);
                performed != CURLM_OK) {
                failure = performed == CURLM_OUT_OF_MEMORY ? ENOMEM : EIO;
                break;
            }
            if (FinishDone(queue) > 0) continue;
            if (const CURLMcode polled =
                    curl_multi_poll(multi_.get(), nullptr, 0, kPollMilliseconds, nullptr);
                polled != CURLM_OK) {
                failure = polled == CURLM_OUT_OF_MEMORY ? ENOMEM : EIO;
            }
        }
        // The engine itself failed: every transfer it had taken ends with that failure.
        while (!running_.empty()) {
            std::unique_ptr<Transfer> transfer = std::move(running_.back());
            running_.pop_back();
            Retire(*transfer);
            transfer->file.Close();
            queue.Finished(transfer->request, failure);
        }
        return failure;
    }

private:
    Status Start(Transfer& transfer) {
        if (const Status opened = OpenTarget(transfer.request.target, transfer.file); opened != 0)
            return opened;
        if (!idle_.empty()) {
            transfer.easy = std::move(idle_.back());
            idle_.pop_back();
            // Drops the last transfer's options; the handle's TLS session cache stays.
            curl_easy_reset(transfer.easy.get());
        } else {
            transfer.easy.Reset(curl_easy_init());
            if (!transfer.easy.valid()) return ENOMEM;
        }
        if (const CURLcode configured = Configure(transfer); configured != CURLE_OK)
            return ErrnoFromCurl(configured);
        if (const CURLMcode added = curl_multi_add_handle(multi_.get(), transfer.easy.get());
            added != CURLM_OK)
            return added == CURLM_OUT_OF_MEMORY ? ENOMEM : EINVAL;
        return 0;
    }

    // Takes the handle back from libcurl, for the next transfer to use.
    void Retire(Transfer& transfer) {
        if (!transfer.easy.valid()) return;
        curl_multi_remove_handle(multi_.get(), transfer.easy.get());
        idle_.push_back(std::move(transfer.easy));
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
            std::unique_ptr<Transfer> transfer = std::move(*found);
            running_.erase(found);
            Retire(*transfer);
            const Status outcome = Outcome(*transfer, result);
            queue.Finished(transfer->request, outcome);
            ++finished;
        }
        return finished;
    }

    CurlLibrary library_;  // first in, last out
    MultiHandle multi_;
    std::vector<EasyHandle> idle_;
    std::vector<std::unique_ptr<Transfer>> running_;
};

}  // namespace

Status native::DownloadAll(DownloadQueue& queue) {
    static Engine engine;
    return engine.Run(queue);
}

}  // namespace vlto::platform
