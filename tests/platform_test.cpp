// What every platform layer promises, checked on real files, a real loopback server and
// real child processes. It uses only the platform interface, Boost.Filesystem and the
// shared fixtures, so that the same cases hold the Windows layer to the same contract.
#include "platform/platform.hpp"
#include "support/http_server.hpp"
#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vlto::platform {
namespace {

using test::HttpServer;
using test::ReadFile;
using test::TempDirectory;
using test::WriteFile;

// Bytes of every value, in a length that is no multiple of any buffer size.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override { InitializePaths(); }
    fs::path At(const std::string& name) const { return dir_.path() / name; }

    TempDirectory dir_{"vlto-platform"};
};

// ---------------------------------------------------------------------------------------
// Copy

TEST_F(PlatformTest, CopyReproducesContentOfEverySize) {
    // Sizes around the copy's chunk and buffer sizes, and an empty file.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536 + 1},
                             std::size_t{3 * 1024 * 1024 + 7}}) {
        const std::string content = Pattern(size);
        WriteFile(At("source"), content);
        ASSERT_EQ(Copy(At("source"), At("copy-" + std::to_string(size))), 0) << size;
        EXPECT_EQ(ReadFile(At("copy-" + std::to_string(size))), content) << size;
    }
}

TEST_F(PlatformTest, CopyReplacesALongerTarget) {
    WriteFile(At("source"), "new");
    WriteFile(At("target"), "old content that is longer");
    ASSERT_EQ(Copy(At("source"), At("target")), 0);
    EXPECT_EQ(ReadFile(At("target")), "new");
    EXPECT_EQ(ReadFile(At("source")), "new");
}

TEST_F(PlatformTest, CopyFailsWithoutSourceAndCreatesNothing) {
    EXPECT_NE(Copy(At("missing"), At("target")), 0);
    EXPECT_FALSE(fs::exists(At("target")));
}

TEST_F(PlatformTest, CopyFailsIntoAMissingDirectory) {
    WriteFile(At("source"), "content");
    EXPECT_NE(Copy(At("source"), At("no-such-dir") / "target"), 0);
}

TEST_F(PlatformTest, CopyOfADirectoryFails) {
    fs::create_directory(At("folder"));
    EXPECT_NE(Copy(At("folder"), At("target")), 0);
}

// ---------------------------------------------------------------------------------------
// Replace

TEST_F(PlatformTest, ReplacePutsTheNewContentUnderTheName) {
    WriteFile(At("installed"), "old content, longer than the new");
    WriteFile(At("installedup"), "new");
    ASSERT_EQ(Replace(At("installedup"), At("installed")), 0);
    EXPECT_EQ(ReadFile(At("installed")), "new");
    EXPECT_FALSE(fs::exists(At("installedup")));
}

TEST_F(PlatformTest, ReplaceInstallsAFileThatWasNotThere) {
    WriteFile(At("installedup"), "new");
    ASSERT_EQ(Replace(At("installedup"), At("installed")), 0);
    EXPECT_EQ(ReadFile(At("installed")), "new");
    EXPECT_FALSE(fs::exists(At("installedup")));
}

TEST_F(PlatformTest, ReplaceOfANonEmptyDirectoryFailsAndKeepsTheReplacement) {
    WriteFile(At("installed") / "inside", "kept");
    WriteFile(At("installedup"), "new");
    EXPECT_NE(Replace(At("installedup"), At("installed")), 0);
    EXPECT_EQ(ReadFile(At("installedup")), "new");
    EXPECT_EQ(ReadFile(At("installed") / "inside"), "kept");
}

TEST_F(PlatformTest, ReplaceWithoutAReplacementFailsAndKeepsTheTarget) {
    WriteFile(At("installed"), "old");
    EXPECT_NE(Replace(At("installedup"), At("installed")), 0);
    EXPECT_EQ(ReadFile(At("installed")), "old");
}

// ---------------------------------------------------------------------------------------
// Remove

TEST_F(PlatformTest, RemoveDeletesOneFile) {
    WriteFile(At("file"), "x");
    WriteFile(At("other"), "y");
    ASSERT_EQ(Remove(At("file")), 0);
    EXPECT_FALSE(fs::exists(At("file")));
    EXPECT_TRUE(fs::exists(At("other")));
}

TEST_F(PlatformTest, RemoveFailsOnAMissingFileAndOnADirectory) {
    EXPECT_NE(Remove(At("missing")), 0);
    fs::create_directory(At("folder"));
    EXPECT_NE(Remove(At("folder")), 0);
    EXPECT_TRUE(fs::is_directory(At("folder")));
}

// ---------------------------------------------------------------------------------------
// InputFile

TEST_F(PlatformTest, InputFileReadsInChunksToTheEnd) {
    const std::string content = Pattern(10000);
    WriteFile(At("file"), content);
    InputFile file;
    ASSERT_EQ(file.Open(At("file")), 0);
    std::uint64_t size = 0;
    ASSERT_EQ(file.Size(size), 0);
    EXPECT_EQ(size, content.size());

    std::string read;
    char buffer[4096];
    for (;;) {
        std::size_t received = 0;
        ASSERT_EQ(file.Read(buffer, sizeof buffer, received), 0);
        if (received == 0) break;
        read.append(buffer, received);
    }
    EXPECT_EQ(read, content);
}

TEST_F(PlatformTest, InputFileOfAnEmptyFileEndsAtOnce) {
    WriteFile(At("empty"), "");
    InputFile file;
    ASSERT_EQ(file.Open(At("empty")), 0);
    std::uint64_t size = 1;
    ASSERT_EQ(file.Size(size), 0);
    EXPECT_EQ(size, 0u);
    char buffer[16];
    std::size_t received = 1;
    ASSERT_EQ(file.Read(buffer, sizeof buffer, received), 0);
    EXPECT_EQ(received, 0u);
}

TEST_F(PlatformTest, InputFileRefusesDirectoriesAndMissingFiles) {
    fs::create_directory(At("folder"));
    InputFile directory;
    EXPECT_NE(directory.Open(At("folder")), 0);
    InputFile missing;
    EXPECT_NE(missing.Open(At("missing")), 0);
    char buffer[16];
    std::size_t received = 1;
    EXPECT_NE(missing.Read(buffer, sizeof buffer, received), 0);
    EXPECT_EQ(received, 0u);
}

// ---------------------------------------------------------------------------------------
// The table of calls

// Puts the native table back whatever a test did to it.
class CallsRestorer {
public:
    CallsRestorer() : saved_(Calls()) {}
    ~CallsRestorer() { Calls() = saved_; }

private:
    SystemCalls saved_;
};

int copiesSeen = 0;

Status FailingCopy(const fs::path&, const fs::path&, ContentCheck*) {
    ++copiesSeen;
    return 28;
}

Status ForwardingCopy(const fs::path& from, const fs::path& to, ContentCheck* check) {
    ++copiesSeen;
    return NativeCalls().Copy(from, to, check);
}

TEST_F(PlatformTest, AReplacedCallIsTheOneTheWrappersReach) {
    WriteFile(At("source"), "content");
    {
        CallsRestorer restorer;
        copiesSeen = 0;
        Calls().Copy = &FailingCopy;
        EXPECT_EQ(Copy(At("source"), At("target")), 28);
        EXPECT_FALSE(fs::exists(At("target")));

        Calls().Copy = &ForwardingCopy;
        EXPECT_EQ(Copy(At("source"), At("target")), 0);
        EXPECT_EQ(ReadFile(At("target")), "content");
        EXPECT_EQ(copiesSeen, 2);
        EXPECT_EQ(NativeCalls().Copy(At("source"), At("native"), nullptr), 0);
        EXPECT_EQ(copiesSeen, 2);
    }
    EXPECT_EQ(Calls().Copy, NativeCalls().Copy);
}

// ---------------------------------------------------------------------------------------
// Trace

TEST_F(PlatformTest, TraceWritesNothingToTheStandardStreams) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Trace("platform test trace line\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------------------
// StartProgram

#ifdef _WIN32
const char* const kExecutableSuffix = ".exe";
#else
const char* const kExecutableSuffix = "";
#endif

// A copy of the recorder fixture at `file`: started, it appends its arguments to
// `file`.log, each followed by a zero byte, then a line feed.
void InstallRecorder(const fs::path& file) {
    fs::create_directories(file.parent_path());
    fs::copy_file(fs::path(VLTO_FIXTURE_BIN_DIR) / (std::string("fixture_recorder") + kExecutableSuffix),
                  file, fs::copy_options::overwrite_existing);
}

// The arguments of the recorder's first start, once it has written them. The started
// program runs on its own, so its record is awaited; the wait only guards against a
// program that never starts.
std::vector<std::string> AwaitRecord(const fs::path& recorder) {
    const fs::path log = recorder.string() + ".log";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (fs::exists(log)) {
            text = ReadFile(log);
            if (text.find('\n') != std::string::npos) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::size_t end = text.find('\n');
    if (end == std::string::npos) {
        ADD_FAILURE() << "the program did not start: " << recorder;
        return {};
    }
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (std::size_t zero; (zero = text.find('\0', start)) < end; start = zero + 1)
        arguments.push_back(text.substr(start, zero - start));
    return arguments;
}

TEST_F(PlatformTest, StartProgramPassesQuotedArgumentsExactly) {
    const fs::path recorder = At("dir with spaces") / (std::string("recorder") + kExecutableSuffix);
    InstallRecorder(recorder);
    const std::string arguments =
        "-i 2014071600+-u \"two words\" say\\\"hi\\\" \"a\\\\\" ;rm$(x)`y`";
    ASSERT_EQ(StartProgram(recorder, NativeString(arguments.begin(), arguments.end())), 0);
    EXPECT_EQ(AwaitRecord(recorder),
              (std::vector<std::string>{"-i", "2014071600+-u", "two words", "say\"hi\"", "a\\",
                                        ";rm$(x)`y`"}));
}

TEST_F(PlatformTest, StartProgramWithoutArgumentsPassesNone) {
    const fs::path recorder = At("dir with spaces") / (std::string("recorder") + kExecutableSuffix);
    InstallRecorder(recorder);
    ASSERT_EQ(StartProgram(recorder, NativeString()), 0);
    EXPECT_EQ(AwaitRecord(recorder), std::vector<std::string>{});
}

TEST_F(PlatformTest, StartProgramFindsABareNameInTheCurrentDirectory) {
    const std::string name = std::string("vlto-recorder-") + fs::unique_path("%%%%%%%%").string() +
                             kExecutableSuffix;
    InstallRecorder(At(name));
    const fs::path previous = fs::current_path();
    fs::current_path(dir_.path());
    const Status started = StartProgram(fs::path(name), fs::path("x").native());
    fs::current_path(previous);
    ASSERT_EQ(started, 0);
    EXPECT_EQ(AwaitRecord(At(name)), std::vector<std::string>{"x"});
}

TEST_F(PlatformTest, StartProgramOfAMissingProgramFails) {
    EXPECT_NE(StartProgram(At("missing.exe"), fs::path("-u").native()), 0);
    const std::string bare = "vlto-no-such-program-" + fs::unique_path("%%%%%%%%").string();
    EXPECT_NE(StartProgram(fs::path(bare), NativeString()), 0);
    EXPECT_NE(StartProgram(fs::path(), NativeString()), 0);
}

// ---------------------------------------------------------------------------------------
// Download

class DownloadTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        fs::create_directories(At("served"));
    }
    fs::path Served(const std::string& name) const { return At("served") / name; }
    HttpServer& server() {
        if (!server_) server_ = std::make_unique<HttpServer>(At("served"));
        return *server_;
    }

private:
    std::unique_ptr<HttpServer> server_;
};

TEST_F(DownloadTest, FetchesTheWholeResource) {
    const std::string content = Pattern(2 * 1024 * 1024 + 3);
    WriteFile(Served("big.bin"), content);
    WriteFile(At("target"), "older and longer content than nothing");
    ASSERT_EQ(Download(server().Url("big.bin"), At("target")), 0);
    EXPECT_EQ(ReadFile(At("target")), content);
    EXPECT_EQ(server().Requests(), std::vector<std::string>{"/big.bin"});
}

TEST_F(DownloadTest, FetchesAnEmptyResource) {
    WriteFile(Served("empty"), "");
    ASSERT_EQ(Download(server().Url("empty"), At("target")), 0);
    EXPECT_TRUE(fs::exists(At("target")));
    EXPECT_EQ(ReadFile(At("target")), "");
}

TEST_F(DownloadTest, ErrorStatusesFail) {
    EXPECT_NE(Download(server().Url("missing"), At("target")), 0);
    server().SetRules(R"({"broken": {"status": 500, "body": "server error page"}})");
    WriteFile(Served("broken"), "the real content");
    EXPECT_NE(Download(server().Url("broken"), At("target")), 0);
}

TEST_F(DownloadTest, ARefusedConnectionFails) {
    std::string url;
    {
        HttpServer gone(At("served"));
        url = gone.Url("file");
    }
    WriteFile(Served("file"), "content");
    EXPECT_NE(Download(url, At("target")), 0);
}

TEST_F(DownloadTest, ABodyCutShortFails) {
    WriteFile(Served("file"), Pattern(100000));
    server().SetRules(R"({"file": {"truncate": 1000}})");
    EXPECT_NE(Download(server().Url("file"), At("target")), 0);
}

TEST_F(DownloadTest, FollowsRedirectsAmongHttp) {
    WriteFile(Served("real"), "the real content");
    server().SetRules(R"({"moved": {"redirect": ")" + server().Url("real") + R"("}})");
    ASSERT_EQ(Download(server().Url("moved"), At("target")), 0);
    EXPECT_EQ(ReadFile(At("target")), "the real content");
    EXPECT_EQ(server().Requests(), (std::vector<std::string>{"/moved", "/real"}));
}

TEST_F(DownloadTest, RefusesRedirectsToLocalFilesAndOtherSchemes) {
    // A secret on this machine that a hostile server must not be able to have copied.
    WriteFile(At("secret"), "local secret");
    const fs::path secret = fs::absolute(At("secret"));
    for (const std::string& location :
         {"file://" + secret.generic_string(), std::string("ftp://127.0.0.1/secret"),
          std::string("gopher://127.0.0.1/secret")}) {
        server().SetRules(R"({"moved": {"redirect": ")" + location + R"("}})");
        EXPECT_NE(Download(server().Url("moved"), At("target")), 0) << location;
        if (fs::exists(At("target"))) EXPECT_EQ(ReadFile(At("target")).find("local secret"), std::string::npos);
    }
}

TEST_F(DownloadTest, TakesFileUrls) {
    WriteFile(At("local"), "local content");
    const std::string url = "file://" + fs::absolute(At("local")).generic_string();
    ASSERT_EQ(Download(url, At("target")), 0);
    EXPECT_EQ(ReadFile(At("target")), "local content");
    EXPECT_NE(Download(url + "-missing", At("other")), 0);
}

TEST_F(DownloadTest, ReusesOneConnectionForSuccessiveDownloads) {
    WriteFile(Served("a"), "first");
    WriteFile(Served("b"), "second");
    ASSERT_EQ(Download(server().Url("a"), At("a")), 0);
    ASSERT_EQ(Download(server().Url("b"), At("b")), 0);
    EXPECT_EQ(ReadFile(At("a")), "first");
    EXPECT_EQ(ReadFile(At("b")), "second");
    EXPECT_EQ(server().Connections(), 1);
}

TEST_F(DownloadTest, FailsWhenTheTargetCannotBeCreated) {
    WriteFile(Served("file"), "content");
    EXPECT_NE(Download(server().Url("file"), At("no-such-dir") / "target"), 0);
}

}  // namespace
}  // namespace vlto::platform
