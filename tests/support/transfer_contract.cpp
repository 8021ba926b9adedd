#include "support/transfer_contract.hpp"

#include "support/loopback_listener.hpp"
#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

namespace vlto::test {
namespace {

using namespace std::chrono_literals;

// Each refusal as the two engines report it (platform.hpp).
constexpr ContractCode kOk{0, 0};
constexpr ContractCode kNotFound{ENOENT, 2};                  // ERROR_FILE_NOT_FOUND
constexpr ContractCode kRefusedStatus{EPROTO, 12152};         // ERROR_HTTP_INVALID_SERVER_RESPONSE
constexpr ContractCode kTooLarge{EFBIG, 223};                 // ERROR_FILE_TOO_LARGE
constexpr ContractCode kCutShort{ECONNRESET, 12030};          // ERROR_INTERNET_CONNECTION_ABORTED
constexpr ContractCode kRedirectRefused{EPROTONOSUPPORT, 12006};  // ERROR_INTERNET_UNRECOGNIZED_SCHEME
constexpr ContractCode kTooManyRedirects{ELOOP, 12156};       // ERROR_HTTP_REDIRECT_FAILED
constexpr ContractCode kTimedOut{ETIMEDOUT, 12002};           // ERROR_INTERNET_TIMEOUT
constexpr ContractCode kUnreachable{ECONNREFUSED, 12029};     // ERROR_INTERNET_CANNOT_CONNECT

std::string Repeated(char c, std::size_t size) { return std::string(size, c); }

// Bytes that differ from their neighbours, so that a part joined at the wrong place shows.
std::string Counting(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

}  // namespace

std::vector<ContractRow> TransferContract(const HttpServer& server, const fs::path& served,
                                          const fs::path& local, const FileUrlOf& fileUrl,
                                          const platform::TransferTimes& times) {
    // A reset that comes while the client waits for the body: well before the connection
    // would count as quiet, so that it is the reset that cuts the transfer.
    const std::string resetPause = std::to_string(
        std::chrono::duration<double>(times.quiet).count() / 5);
    const std::string whole = Repeated('w', 5000);
    WriteFile(served / "whole.bin", whole);
    WriteFile(served / "empty.bin", "");
    WriteFile(served / "one.bin", "1");
    WriteFile(served / "other.bin", "redirected here");
    WriteFile(served / "unannounced.bin", Repeated('u', 5000));
    WriteFile(served / "chain10.bin", "after ten redirects");
    WriteFile(served / "chain11.bin", "after eleven redirects");
    WriteFile(served / "dripping.bin", Repeated('d', 100000));
    WriteFile(served / "steady.bin", Repeated('s', 5000));
    WriteFile(served / "steady_bounded.bin", Repeated('s', 5000));
    const std::string counting = Counting(5000);
    for (const char* name : {"resumed_cut.bin", "resumed_reset.bin", "resumed_reset_awaited.bin",
                             "resumed_reset_request.bin",
                             "resumed_reset_headers.bin", "resumed_closed_unanswered.bin",
                             "resumed_quiet.bin",
                             "range_ignored.bin", "range_elsewhere.bin", "range_refused.bin"})
        WriteFile(served / name, counting);
    WriteFile(local / "local.bin", Repeated('l', 5000));
    WriteFile(local / "local_empty.bin", "");
    boost::filesystem::create_symlink(local / "local.bin", local / "link.bin");
    boost::filesystem::create_directories(local / "directory.bin");
    if (::mkfifo((local / "fifo.bin").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");

    server.SetRules(R"({
        "missing.bin": {"status": 404, "body": "an error page"},
        "gone.bin": {"status": 410, "body": "an error page"},
        "failing.bin": {"status": 500, "body": "an error page"},
        "choices.bin": {"status": 300, "body": ")" + whole.substr(0, 100) + R"("},
        "cut.bin": {"body_file": ")" + (served / "whole.bin").string() + R"(", "truncate": 100},
        "unannounced.bin": {"no_length": true},
        "endless.bin": {"endless": true},
        "to_http.bin": {"redirect": ")" + server.Url("other.bin") + R"("},
        "to_file.bin": {"redirect": "file:///etc/hostname"},
        "to_ftp.bin": {"redirect": "ftp://127.0.0.1/whole.bin"},
        "chain10.bin": {"redirect_chain": 10},
        "chain11.bin": {"redirect_chain": 11},
        "stalled.bin": {"body_file": ")" + (served / "whole.bin").string() + R"(",
                        "stall_after": 10, "seconds": 3600},
        "dripping.bin": {"drip": 2},
        "steady.bin": {"drip": 500, "every": 0.5},
        "steady_bounded.bin": {"drip": 500, "every": 0.5},
        "resumed_cut.bin": {"truncate": 1000, "times": 1},
        "resumed_reset.bin": {"reset_after": 1000, "times": 1},
        "resumed_reset_awaited.bin": {"reset_after": 1000, "pause": )" + resetPause + R"(, "times": 1},
        "resumed_reset_request.bin": {"reset": "request", "times": 1},
        "resumed_reset_headers.bin": {"reset": "headers", "times": 1},
        "resumed_closed_unanswered.bin": {"close": "request", "times": 1},
        "resumed_quiet.bin": {"stall_after": 1000, "seconds": 3600, "times": 1},
        "range_ignored.bin": {"truncate": 1000, "times": 1, "range": "ignore"},
        "range_elsewhere.bin": {"truncate": 1000, "times": 1, "range": "elsewhere"},
        "range_refused.bin": {"truncate": 1000, "times": 1, "range": "refuse"}
    })");

    const auto none = std::nullopt;
    return {
        // A body that fits, at the bound, empty, and empty under a zero bound.
        {"WholeAtTheBound", server.Url("whole.bin"), 5000, none, kOk, whole, {}},
        {"Empty", server.Url("empty.bin"), 100, none, kOk, "", {}},
        {"EmptyUnderAZeroBound", server.Url("empty.bin"), 0, none, kOk, "", {}},
        // Announced longer than the bound: refused before any of the body is read.
        {"OneByteUnderAZeroBound", server.Url("one.bin"), 0, none, kTooLarge, "", 0},
        {"AnnouncedOneMoreThanTheBound", server.Url("whole.bin"), 4999, none, kTooLarge, "", 0},
        // No length announced: cut at the bound, holding exactly the bound.
        {"UnannouncedAtTheBound", server.Url("unannounced.bin"), 5000, none, kOk, Repeated('u', 5000), {}},
        {"UnannouncedOneMoreThanTheBound", server.Url("unannounced.bin"), 4999, none, kTooLarge, "", 4999},
        {"EndlessCutAtTheBound", server.Url("endless.bin"), 100000, none, kTooLarge, "", 100000},
        // Cut every time: asked again for the missing bytes, and given up after the third.
        {"CutShortOfItsLength", server.Url("cut.bin"), 100000, none, kCutShort, "", {}, "cut.bin",
         {"bytes=100-", "bytes=100-", "bytes=100-"}},
        // Cut once, by a close, a reset or a silent connection: resumed from where it was
        // cut when the server gives that part, whole again when it does not. A reset is a
        // cut wherever it lands: at the request, in the headers, in the body as it arrives,
        // or while the client waits for more of the body (where WinINet gives the socket's
        // own WSAECONNRESET rather than a code of its own).
        {"ResumedAfterACut", server.Url("resumed_cut.bin"), 5000, none, kOk, counting, {},
         "resumed_cut.bin", {"bytes=1000-"}},
        {"ResumedAfterAReset", server.Url("resumed_reset.bin"), 5000, none, kOk, counting, {}},
        {"ResumedAfterAResetWhileTheBodyIsAwaited", server.Url("resumed_reset_awaited.bin"), 5000,
         none, kOk, counting, {}},
        {"ResumedAfterAResetAtTheRequest", server.Url("resumed_reset_request.bin"), 5000, none, kOk,
         counting, {}},
        {"ResumedAfterAResetInTheHeaders", server.Url("resumed_reset_headers.bin"), 5000, none, kOk,
         counting, {}},
        // Closed before any answer: WinINet reports an answer it could not read.
        {"ResumedAfterAConnectionClosedUnanswered", server.Url("resumed_closed_unanswered.bin"), 5000,
         none, kOk, counting, {}},
        {"ResumedAfterAQuietConnection", server.Url("resumed_quiet.bin"), 5000, none, kOk, counting,
         {}, "resumed_quiet.bin", {"bytes=1000-"}},
        {"WholeAgainWhereRangeIsIgnored", server.Url("range_ignored.bin"), 5000, none, kOk, counting,
         {}, "range_ignored.bin", {"bytes=1000-"}},
        {"WholeAgainWhereThePartStartsElsewhere", server.Url("range_elsewhere.bin"), 5000, none, kOk,
         counting, {}, "range_elsewhere.bin", {"bytes=1000-"}},
        {"WholeAgainWhereRangeIsRefused", server.Url("range_refused.bin"), 5000, none, kOk, counting,
         {}, "range_refused.bin", {"bytes=1000-"}},
        // Only 2xx is a body.
        {"NotFound", server.Url("missing.bin"), 1000, none, kNotFound, "", {}},
        {"Gone", server.Url("gone.bin"), 1000, none, kNotFound, "", {}},
        {"ServerError", server.Url("failing.bin"), 1000, none, kRefusedStatus, "", {}},
        {"MultipleChoicesWithABody", server.Url("choices.bin"), 1000, none, kRefusedStatus, "", 0},
        // Redirects: to http or https only, and ten in a row at most.
        {"RedirectToHttp", server.Url("to_http.bin"), 1000, none, kOk, "redirected here", {}},
        {"TenRedirects", server.Url("chain10.bin"), 1000, none, kOk, "after ten redirects", {}},
        {"ElevenRedirects", server.Url("chain11.bin"), 1000, none, kTooManyRedirects, "", 0},
        {"RedirectToAFileUrl", server.Url("to_file.bin"), 1000, none, kRedirectRefused, "", 0},
        {"RedirectToFtp", server.Url("to_ftp.bin"), 1000, none, kRedirectRefused, "", 0},
        // Time: the stall, the rate floor (256 B/s), the wall time of the request.
        {"StalledAfterTenBytes", server.Url("stalled.bin"), 100000, none, kTimedOut, "", {}},
        {"DripBelowTheRateFloor", server.Url("dripping.bin"), 100000, none, kTimedOut, "", {}},
        {"SteadyUnderAWallTimeItKeeps", server.Url("steady.bin"), 5000, 60s, kOk, Repeated('s', 5000), {}},
        {"SteadyBeyondItsWallTime", server.Url("steady_bounded.bin"), 5000, 2s, kTimedOut, "", {}},
        {"NoServer", "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/whole.bin", 1000, none,
         kUnreachable, "", {}},
        // file: URLs: regular files only, bounded as a body is.
        {"FileAtTheBound", fileUrl(local / "local.bin"), 5000, none, kOk, Repeated('l', 5000), {}},
        {"FileOneMoreThanTheBound", fileUrl(local / "local.bin"), 4999, none, kTooLarge, "", 0},
        {"FileEmptyUnderAZeroBound", fileUrl(local / "local_empty.bin"), 0, none, kOk, "", {}},
        {"FileMissing", fileUrl(local / "absent.bin"), 1000, none, {ENOENT, 2}, "", {}},
        // A link at the name is refused, not followed. Wine shows a Unix link to Windows
        // programs as the file it leads to, so there the file arrives (on Windows itself the
        // engine refuses a reparse point with ERROR_CANT_ACCESS_FILE).
        {"FileThroughALink", fileUrl(local / "link.bin"), 5000, none, {ELOOP, 0}, Repeated('l', 5000), 0},
        {"FileIsAFifo", fileUrl(local / "fifo.bin"), 5000, none, {EINVAL, 1}, "", 0},
        {"FileIsADirectory", fileUrl(local / "directory.bin"), 5000, none, {EINVAL, 5}, "", 0},
    };
}

void ExpectRowHeld(const ContractRow& row, int status, bool windows, const fs::path& target) {
    SCOPED_TRACE(row.name + " (" + row.url + ")");
    EXPECT_EQ(status, windows ? row.code.windows : row.code.posix);
    boost::system::error_code error;
    const bool exists = boost::filesystem::is_regular_file(target, error);
    if (status == 0 && (windows ? row.code.windows : row.code.posix) == 0) {
        ASSERT_TRUE(exists);
        EXPECT_EQ(ReadFile(target), row.content);
        return;
    }
    const std::uintmax_t size = exists ? boost::filesystem::file_size(target) : 0;
    EXPECT_LE(size, row.maxBytes) << "a failed transfer left more than its bound";
    if (row.targetSize) EXPECT_EQ(size, *row.targetSize);
}

void ExpectRangesAsked(const ContractRow& row, const HttpServer& server) {
    if (row.rangedName.empty()) return;
    SCOPED_TRACE(row.name);
    std::vector<std::string> asked;
    const std::string prefix = row.rangedName + " ";
    for (const std::string& range : server.RangesAsked())
        if (range.rfind(prefix, 0) == 0) asked.push_back(range.substr(prefix.size()));
    EXPECT_EQ(asked, row.ranges);
}

}  // namespace vlto::test
