// The Linux transfer engine against nginx over TLS: a batch runs as HTTP/2 streams over
// one connection, and the certificate is verified. nginx's certificate is trusted only
// inside a private mount namespace, where the test's bundle is bound over the system's;
// nothing outside that child process sees it, and no environment variable is involved.
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/named_cases.hpp"
#include "support/temp_directory.hpp"
#include "support/tls_server.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vlto::platform {
namespace {

using test::ProcessResult;
using test::ReadFile;
using test::SelfExecutable;
using test::TempDirectory;
using test::TlsServer;
using test::WriteFile;

// Run as "posix_transfers_test --batch-child BASE_URL GOT COUNT", the suite downloads
// BASE_URL/file0 .. file<COUNT-1> into GOT in one batch, writes each outcome to stdout as
// an "ID STATUS" line, and exits 0 when the engine itself succeeded.
constexpr const char* kBatchChild = "--batch-child";

// Hands out one request per file and keeps each outcome as an "ID STATUS" line.
class FileQueue : public DownloadQueue {
public:
    FileQueue(const std::string& baseUrl, const fs::path& got, int count)
        : baseUrl_(baseUrl), got_(got), count_(count) {}
    bool Next(DownloadRequest& request) override {
        if (next_ == count_) return false;
        request.id = static_cast<std::size_t>(next_);
        request.url = baseUrl_ + "file" + std::to_string(next_);
        request.target = got_ / ("file" + std::to_string(next_));
        request.maxBytes = 1 << 20;
        ++next_;
        return true;
    }
    void Finished(const DownloadRequest& request, Status result) override {
        outcomes_ << request.id << " " << result << "\n";
    }
    std::string outcomes() const { return outcomes_.str(); }

private:
    std::string baseUrl_;
    fs::path got_;
    int count_;
    int next_ = 0;
    std::ostringstream outcomes_;
};

std::vector<std::string> BatchChild(const TlsServer& server, const fs::path& got, int count,
                                    const std::string& folder = "") {
    return {SelfExecutable(), kBatchChild, server.Url(folder), got.string(), std::to_string(count)};
}

std::string Content(int i) { return "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 37, '#'); }

class PosixTransfersTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializePaths();
        fs::create_directories(At("served"));
        fs::create_directories(At("got"));
    }
    fs::path At(const std::string& name) const { return dir_.path() / name; }

    TempDirectory dir_{"vlto-transfers"};
};

TEST_F(PosixTransfersTest, ABatchOverTlsRunsAsHttp2StreamsOverOneConnection) {
    if (const std::string why = TlsServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = test::TrustingUnavailable(); !why.empty()) GTEST_SKIP() << why;
    constexpr int kFiles = 100;
    for (int i = 0; i < kFiles; ++i) WriteFile(At("served") / ("file" + std::to_string(i)), Content(i));
    TlsServer server(At("served"));

    const ProcessResult run =
        test::RunTrusting(server.TrustingBundle(), BatchChild(server, At("got"), kFiles));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    std::istringstream outcomes(run.out);
    int finished = 0;
    for (std::size_t id; outcomes >> id;) {
        int status = -1;
        outcomes >> status;
        EXPECT_EQ(status, 0) << id;
        ++finished;
    }
    EXPECT_EQ(finished, kFiles);
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ReadFile(At("got") / ("file" + std::to_string(i))), Content(i)) << i;

    const std::vector<TlsServer::Request> requests = server.Requests();
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(kFiles));
    std::set<std::string> connections;
    for (const TlsServer::Request& request : requests) {
        EXPECT_EQ(request.protocol, "HTTP/2.0") << request.target;
        connections.insert(request.connection);
    }
    EXPECT_EQ(connections.size(), 1u);
    // The system store outside the child is untouched: it does not hold the certificate
    // that the child's bundle adds at its end.
    const std::string system = ReadFile(test::kSystemCaBundle);
    const std::string added = ReadFile(server.TrustingBundle()).substr(system.size());
    EXPECT_EQ(system.find(added), std::string::npos);
}

// Over HTTP/2 the engine runs as many streams at once over one connection as the server
// announces it allows, up to the engine's own bound: the server's record of when each
// slow answer began and ended shows them overlapping.
struct StreamLimitCase {
    const char* name;
    int allowed;  // the server's limit; 0 for nginx's default of 128
    int files;    // no more than the limit, so that one connection carries them all
    int moreThan;
    int atMost;
};

VLTO_PRINTS_ITS_NAME(StreamLimitCase)

const StreamLimitCase kStreamLimits[] = {
    {"ServerDefault", 0, 120, 64, 128},
    // Beyond nginx's default, where a server is set to allow more.
    {"ServerAllowsMore", 200, 190, 128, 200},
    // A server that allows more than the engine's bound gets no more than that; the files
    // beyond it start as the first ones end, on the same connection.
    {"BeyondTheEnginesBound", 400, 300, 200, static_cast<int>(kMaxStreams)},
};

class StreamLimitTest : public PosixTransfersTest,
                        public ::testing::WithParamInterface<StreamLimitCase> {};

TEST_P(StreamLimitTest, Http2StreamsRunAsManyAtOnceAsTheServerAllows) {
    if (const std::string why = TlsServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = test::TrustingUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const StreamLimitCase& c = GetParam();
    // Each takes some three seconds at the server's 1 KiB a second.
    for (int i = 0; i < c.files; ++i)
        WriteFile(At("served") / "slow" / ("file" + std::to_string(i)), std::string(3000, 'a' + i % 26));
    TlsServer server(At("served"), c.allowed);

    const ProcessResult run =
        test::RunTrusting(server.TrustingBundle(), BatchChild(server, At("got"), c.files, "slow/"));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::istringstream outcomes(run.out);
    int finished = 0;
    for (std::size_t id; outcomes >> id; ++finished) {
        int status = -1;
        outcomes >> status;
        EXPECT_EQ(status, 0) << id;
    }
    EXPECT_EQ(finished, c.files);
    const std::vector<TlsServer::Request> requests = server.Requests();
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(c.files));
    std::set<std::string> connections;
    for (const TlsServer::Request& request : requests) connections.insert(request.connection);
    const int most = server.MostRequestsAtOnce();
    std::cout << "most streams at once: " << most << " over " << connections.size()
              << " connection(s)\n";
    EXPECT_EQ(connections.size(), 1u);
    EXPECT_GT(most, c.moreThan);
    EXPECT_LE(most, c.atMost);
}

INSTANTIATE_TEST_SUITE_P(Limits, StreamLimitTest, ::testing::ValuesIn(kStreamLimits),
                         test::CaseName());

TEST_F(PosixTransfersTest, ACertificateThatIsNotTrustedFailsEveryTransfer) {
    if (const std::string why = TlsServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    WriteFile(At("served") / "file0", Content(0));
    WriteFile(At("served") / "file1", Content(1));
    TlsServer server(At("served"));

    const ProcessResult run = test::RunProcess(BatchChild(server, At("got"), 2));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::istringstream outcomes(run.out);
    int finished = 0;
    for (std::size_t id; outcomes >> id;) {
        int status = 0;
        outcomes >> status;
        EXPECT_NE(status, 0) << id;
        ++finished;
    }
    EXPECT_EQ(finished, 2);
    EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace vlto::platform

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], vlto::platform::kBatchChild) == 0) {
        vlto::platform::InitializePaths();
        vlto::platform::FileQueue queue(argv[2], argv[3], std::atoi(argv[4]));
        const vlto::platform::Status engine = vlto::platform::DownloadAll(queue);
        std::cout << queue.outcomes() << std::flush;
        return engine == 0 ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
