// The Linux transfer engine against nginx over TLS: a batch runs as HTTP/2 streams over
// one connection, and the certificate is verified. nginx's certificate is trusted only
// inside a private mount namespace, where the test's bundle is bound over the system's;
// nothing outside that child process sees it, and no environment variable is involved.
#include "platform/platform.hpp"
#include "support/nginx_server.hpp"
#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vlto::platform {
namespace {

using test::NginxServer;
using test::ReadFile;
using test::TempDirectory;
using test::WriteFile;

const char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Hands out one request per file and writes each outcome as "ID STATUS" lines.
class FileQueue : public DownloadQueue {
public:
    FileQueue(const NginxServer& server, const fs::path& got, int count)
        : server_(server), got_(got), count_(count) {}
    bool Next(DownloadRequest& request) override {
        if (next_ == count_) return false;
        request.id = static_cast<std::size_t>(next_);
        request.url = server_.Url("file" + std::to_string(next_));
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
    const NginxServer& server_;
    fs::path got_;
    int count_;
    int next_ = 0;
    std::ostringstream outcomes_;
};

// Runs a batch of `count` files in a child process and returns the outcomes it wrote;
// with `trusted`, the child first makes nginx's certificate part of its system store.
// Exit codes of the child: 0 done, 2 and up: the namespace could not be set up.
struct ChildRun {
    int exitCode = -1;
    std::string outcomes;
};

ChildRun RunBatchInChild(const NginxServer& server, const fs::path& got, int count, bool trusted,
                         const fs::path& outcomes) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (trusted) {
            if (::unshare(CLONE_NEWNS) != 0) ::_exit(2);
            // Nothing mounted here may reach the parent's namespace.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
            if (::mount(server.caBundle().c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0)
                ::_exit(4);
        }
        FileQueue queue(server, got, count);
        const Status engine = DownloadAll(queue);
        WriteFile(outcomes, queue.outcomes());
        ::_exit(engine == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ChildRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (fs::exists(outcomes)) run.outcomes = ReadFile(outcomes);
    return run;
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
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    constexpr int kFiles = 100;
    for (int i = 0; i < kFiles; ++i) WriteFile(At("served") / ("file" + std::to_string(i)), Content(i));
    NginxServer server(At("served"));
    if (!server.running()) GTEST_SKIP() << server.why();

    const ChildRun run = RunBatchInChild(server, At("got"), kFiles, true, At("outcomes"));
    if (run.exitCode >= 2) GTEST_SKIP() << "cannot set up a private mount namespace here (step " << run.exitCode << ")";
    ASSERT_EQ(run.exitCode, 0) << run.outcomes;

    std::istringstream outcomes(run.outcomes);
    int finished = 0;
    for (std::size_t id; outcomes >> id;) {
        int status = -1;
        outcomes >> status;
        EXPECT_EQ(status, 0) << id;
        ++finished;
    }
    EXPECT_EQ(finished, kFiles);
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ReadFile(At("got") / ("file" + std::to_string(i))), Content(i)) << i;

    const std::vector<NginxServer::Request> requests = server.Requests();
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(kFiles));
    std::set<std::string> connections;
    for (const NginxServer::Request& request : requests) {
        EXPECT_EQ(request.protocol, "HTTP/2.0") << request.target;
        connections.insert(request.connection);
    }
    EXPECT_EQ(connections.size(), 1u);
    // The system store outside the child is untouched: it does not hold the certificate
    // that the child's bundle adds at its end.
    const std::string system = ReadFile(kSystemBundle);
    const std::string added = ReadFile(server.caBundle()).substr(system.size());
    EXPECT_EQ(system.find(added), std::string::npos);
}

TEST_F(PosixTransfersTest, ACertificateThatIsNotTrustedFailsEveryTransfer) {
    WriteFile(At("served") / "file0", Content(0));
    WriteFile(At("served") / "file1", Content(1));
    NginxServer server(At("served"));
    if (!server.running()) GTEST_SKIP() << server.why();

    const ChildRun run = RunBatchInChild(server, At("got"), 2, false, At("outcomes"));
    ASSERT_EQ(run.exitCode, 0) << run.outcomes;
    std::istringstream outcomes(run.outcomes);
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
