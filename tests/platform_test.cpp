// What every platform layer promises, checked on real files, a real loopback server and
// real child processes. It uses only the platform interface, Boost.Filesystem and the
// shared fixtures, so that the same cases hold the Windows layer to the same contract.
#include "platform/platform.hpp"
#include "platform/common/transfer_limits.hpp"
#include "support/http_server.hpp"
#include "support/named_cases.hpp"
#include "support/recorder.hpp"
#include "support/scoped_calls.hpp"
#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vlto::platform {
namespace {

using test::HttpServer;
using test::InstallRecorder;
using test::ReadFile;
using test::Starts;
using test::TempDirectory;
using test::WaitForStarts;
using test::WriteFile;

// Bytes of every value, in a length that is no multiple of any buffer size.
std::string Pattern(std::size_t size) {
    // A size of 0 gives an empty string, which the empty-file cases use.
    std::string bytes(size, '\0');
    // The term i / 251 shifts the sequence a little every 251 bytes, so that equal offsets in
    // different blocks hold different values. Byte 0 is 0, byte 256 is 1 and byte 4096 is 16: a
    // block that was lost, repeated or written in the wrong place shows in a plain comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

// GoogleTest builds a new fixture object for each test, so files made under At() belong to the one
// test that made them, and dir_ is destroyed after the test body has ended.
class PlatformTest : public ::testing::Test {
protected:
    // This runs before each test of the fixture, hence many times in one process. A derived
    // fixture that overrides SetUp has to call this one itself.
    void SetUp() override { InitializePaths(); }
    fs::path At(const std::string& name) const { return dir_.path() / name; }

    // Being a member of the base class, the directory outlives the members of derived fixtures,
    // such as the server that DownloadTest runs on a folder inside it.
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
        // The size is part of the target's name, so each round copies to a name not used before.
        // The assertion ends the test at the first failed copy, before its target is read.
        ASSERT_EQ(Copy(At("source"), At("copy-" + std::to_string(size))), 0) << size;
        EXPECT_EQ(ReadFile(At("copy-" + std::to_string(size))), content) << size;
    }
}

// A check's verdict is its own: the copy reads every byte back into it, keeps the copy it
// passes and removes the one it refuses, and in both cases reports no system failure (a
// refusal in the system's channel would read as some code of the system's).
TEST_F(PlatformTest, CopyKeepsWhatItsCheckPassesAndRemovesWhatItRefuses) {
    // Stands in for a real check: it records what the copy feeds it and gives a verdict fixed in
    // advance, so that keeping or removing the target depends on the verdict alone and not on the
    // content.
    class Judging final : public ContentCheck {
    public:
        explicit Judging(bool verdict) : verdict_(verdict) {}
        // The pieces are appended in the order they arrive. The size of a piece is up to the copy;
        // the test compares just the joined result.
        void Add(const char* data, std::size_t size) override { seen.append(data, size); }
        // Counting the calls lets the test require that the verdict is asked for exactly once.
        bool Passed() override {
            ++judged;
            return verdict_;
        }
        std::string seen;
        int judged = 0;

    private:
        bool verdict_;
    };
    const std::string content(300000, 'c');
    WriteFile(At("source"), content);
    for (const bool verdict : {true, false}) {
        SCOPED_TRACE(verdict ? "passed" : "refused");
        Judging check(verdict);
        // Two names, so that the file kept in the first round cannot be taken for one left behind
        // in the second.
        const fs::path target = At(verdict ? "kept" : "refused");
        // Zero in both rounds: a caller cannot tell a refusal from the status and has to look at
        // the check or at the target.
        EXPECT_EQ(Copy(At("source"), target, &check), 0);
        EXPECT_EQ(check.seen, content);
        EXPECT_EQ(check.judged, 1);
        EXPECT_EQ(fs::exists(target), verdict);
    }
}

// ---------------------------------------------------------------------------------------
// Copy, Replace and Remove on a small tree
//
// Each row is one call in a directory holding `before`, whether it succeeds, and the whole
// tree after it, in SnapshotTree's lines ("F name content", "D name"): a call that left a
// temporary file behind, or touched a file it was not given, shows.

struct FileCall {
    // The row's name, which also tells the cases apart in the test output.
    const char* name;
    // The tree to build first. A file's parent directories need no line of their own: "F
    // installed/inside kept" is enough to have "installed" there.
    std::vector<std::string> before;
    // Receives the root of the row's own directory, since that path is not known when the table is
    // built.
    std::function<Status(const fs::path& dir)> call;
    bool succeeds;
    // Unlike `before`, this has to name the directories too, and in the order SnapshotTree writes
    // them, because the two are compared as one text.
    std::vector<std::string> after;
};

VLTO_PRINTS_ITS_NAME(FileCall)

class FileCallTest : public PlatformTest, public ::testing::WithParamInterface<FileCall> {};

// Builds the tree from the row, makes the one call and compares the whole tree with the expected
// lines, whether the call was to succeed or to fail.
TEST_P(FileCallTest, LeavesExactlyTheTreeItPromises) {
    const FileCall& c = GetParam();
    for (const std::string& line : c.before) {
        // The search starts after the kind and its space. For "F source new" it finds position 8,
        // so the name is the 6 characters from position 2, "source", and the content is "new".
        // Names therefore hold no spaces, while content may. A file's line needs the space after
        // its name even when the content is empty.
        const std::size_t nameEnd = line.find(' ', 2);
        // A "D" line has no second space, so nameEnd is npos; the count is then still huge, and
        // substr stops at the end of the line, which gives "folder" for "D folder".
        const std::string name = line.substr(2, nameEnd - 2);
        if (line[0] == 'D') fs::create_directories(At(name));
        else WriteFile(At(name), line.substr(nameEnd + 1));
    }
    const Status status = c.call(dir_.path());
    // A failure is just required to be nonzero, because the code itself is the system's and
    // differs between platforms.
    if (c.succeeds) EXPECT_EQ(status, 0);
    else EXPECT_NE(status, 0);
    // Every expected line ends in a newline, the last one too. A row without lines gives an empty
    // text, which requires an empty directory.
    std::string after;
    for (const std::string& line : c.after) after += line + '\n';
    EXPECT_EQ(test::SnapshotTree(dir_.path()), after);
}

// Replace takes the replacement first and the name it is to get second. Where a call must fail,
// `after` describes the untouched starting tree, so that a target created too early or a
// replacement used up by a failed call is caught. The old content in the replacing rows is longer
// than the new, so that a tail left from it would show.
const FileCall kFileCalls[] = {
    {"CopyReplacesALongerTarget",
     {"F source new", "F target old content that is longer"},
     [](const fs::path& dir) { return Copy(dir / "source", dir / "target"); },
     true,
     {"F source new", "F target new"}},
    {"CopyFailsWithoutSourceAndCreatesNothing",
     {},
     [](const fs::path& dir) { return Copy(dir / "missing", dir / "target"); },
     false,
     {}},
    {"CopyFailsIntoAMissingDirectory",
     {"F source content"},
     [](const fs::path& dir) { return Copy(dir / "source", dir / "no-such-dir" / "target"); },
     false,
     {"F source content"}},
    {"CopyOfADirectoryFails",
     {"D folder"},
     [](const fs::path& dir) { return Copy(dir / "folder", dir / "target"); },
     false,
     {"D folder"}},
    {"ReplacePutsTheNewContentUnderTheName",
     {"F installed old content, longer than the new", "F installedup new"},
     [](const fs::path& dir) { return Replace(dir / "installedup", dir / "installed"); },
     true,
     {"F installed new"}},
    {"ReplaceInstallsAFileThatWasNotThere",
     {"F installedup new"},
     [](const fs::path& dir) { return Replace(dir / "installedup", dir / "installed"); },
     true,
     {"F installed new"}},
    {"ReplaceOfANonEmptyDirectoryFailsAndKeepsTheReplacement",
     {"F installed/inside kept", "F installedup new"},
     [](const fs::path& dir) { return Replace(dir / "installedup", dir / "installed"); },
     false,
     {"D installed", "F installed/inside kept", "F installedup new"}},
    {"ReplaceWithoutAReplacementFailsAndKeepsTheTarget",
     {"F installed old"},
     [](const fs::path& dir) { return Replace(dir / "installedup", dir / "installed"); },
     false,
     {"F installed old"}},
    {"RemoveDeletesOneFile",
     {"F file x", "F other y"},
     [](const fs::path& dir) { return Remove(dir / "file"); },
     true,
     {"F other y"}},
    {"RemoveFailsOnAMissingFile",
     {"F other y"},
     [](const fs::path& dir) { return Remove(dir / "missing"); },
     false,
     {"F other y"}},
    {"RemoveFailsOnADirectory",
     {"D folder"},
     [](const fs::path& dir) { return Remove(dir / "folder"); },
     false,
     {"D folder"}},
};

// Makes one test of each row, so a failing row is reported under its own name and does not stop
// the others.
INSTANTIATE_TEST_SUITE_P(Rows, FileCallTest, ::testing::ValuesIn(kFileCalls), test::CaseName());

// ---------------------------------------------------------------------------------------
// InputFile

TEST_F(PlatformTest, InputFileReadsInChunksToTheEnd) {
    // The length is above two buffers of 4096 and no multiple of one: filled reads would bring
    // 4096, 4096 and 1808 bytes, and then 0 for the end.
    const std::string content = Pattern(10000);
    WriteFile(At("file"), content);
    InputFile file;
    ASSERT_EQ(file.Open(At("file")), 0);
    std::uint64_t size = 0;
    ASSERT_EQ(file.Size(size), 0);
    EXPECT_EQ(size, content.size());

    std::string read;
    char buffer[4096];
    // The end of the file is a successful read of no bytes, not an error. The loop makes no
    // assumption about how full a read is, so short reads pass as well.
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
    // Starts at 1, so that the zero expected below must have been written by the call.
    std::uint64_t size = 1;
    ASSERT_EQ(file.Size(size), 0);
    EXPECT_EQ(size, 0u);
    char buffer[16];
    // Nonzero for the same reason: a Read that left its output alone at the end of the file would
    // be noticed.
    std::size_t received = 1;
    ASSERT_EQ(file.Read(buffer, sizeof buffer, received), 0);
    EXPECT_EQ(received, 0u);
}

TEST_F(PlatformTest, InputFileRefusesDirectoriesAndMissingFiles) {
    fs::create_directory(At("folder"));
    InputFile directory;
    EXPECT_NE(directory.Open(At("folder")), 0);
    InputFile missing;
    // The object stays without an open file, and the Read below checks that using it then is an
    // error and not an end of file: the status is nonzero, and the count is still set to 0.
    EXPECT_NE(missing.Open(At("missing")), 0);
    char buffer[16];
    std::size_t received = 1;
    EXPECT_NE(missing.Read(buffer, sizeof buffer, received), 0);
    EXPECT_EQ(received, 0u);
}

// ---------------------------------------------------------------------------------------
// The table of calls

int copiesSeen = 0;

// Touches no file, so a target that exists afterwards can only come from the real copy. The test
// looks for the same 28 at the wrapper, which shows that the status is passed on unchanged.
Status FailingCopy(const fs::path&, const fs::path&, ContentCheck*) {
    ++copiesSeen;
    return 28;
}

// It has to go through NativeCalls(). Calling the Copy wrapper here would reach the replaced
// entry, which is this function, and recurse without end.
Status ForwardingCopy(const fs::path& from, const fs::path& to, ContentCheck* check) {
    ++copiesSeen;
    return NativeCalls().Copy(from, to, check);
}

TEST_F(PlatformTest, AReplacedCallIsTheOneTheWrappersReach) {
    WriteFile(At("source"), "content");
    {
        // The replacements hold for this block. The check after it relies on the destructor having
        // put the native call back.
        test::ScopedCalls calls;
        // The counter lives outside the test, so it is reset here for the case that the test runs
        // more than once in a process.
        copiesSeen = 0;
        calls->Copy = &FailingCopy;
        EXPECT_EQ(Copy(At("source"), At("target")), 28);
        EXPECT_FALSE(fs::exists(At("target")));

        calls->Copy = &ForwardingCopy;
        EXPECT_EQ(Copy(At("source"), At("target")), 0);
        EXPECT_EQ(ReadFile(At("target")), "content");
        // One call of FailingCopy and one of ForwardingCopy.
        EXPECT_EQ(copiesSeen, 2);
        // A call made directly on the native table passes by the replacement, so the counter stays
        // at 2.
        EXPECT_EQ(NativeCalls().Copy(At("source"), At("native"), nullptr), 0);
        EXPECT_EQ(copiesSeen, 2);
    }
    // Compares the entries themselves, so it needs no further copy to show that the table is
    // restored.
    EXPECT_EQ(Calls().Copy, NativeCalls().Copy);
}

// ---------------------------------------------------------------------------------------
// Trace

TEST_F(PlatformTest, TraceWritesNothingToTheStandardStreams) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // GoogleTest's capture redirects the stream's descriptor, so output written past std::cout or
    // stdio would be seen as well.
    Trace("platform test trace line\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------------------
// StartProgram

TEST_F(PlatformTest, StartProgramPassesQuotedArgumentsExactly) {
    // The space in the program's own path checks that the path is not split the way the argument
    // text is.
    const fs::path recorder = At("dir with spaces") / "recorder";
    InstallRecorder(recorder);
    // Without the C++ escapes the text reads: -i 2014071600+-u "two words" say\"hi\" "a\\"
    // ;rm$(x)`y`. Quotes group words, a backslash before a quote makes it literal, and the doubled
    // backslash before the closing quote becomes a single one. The last word must arrive as it
    // stands, which shows that no shell reads the text.
    const std::string arguments =
        "-i 2014071600+-u \"two words\" say\\\"hi\\\" \"a\\\\\" ;rm$(x)`y`";
    // Built from iterators, the string widens character by character where the native character is
    // wide; that is enough for this ASCII text.
    ASSERT_EQ(StartProgram(recorder, NativeString(arguments.begin(), arguments.end())), 0);
    EXPECT_EQ(WaitForStarts(recorder, 1),
              (Starts{{"-i", "2014071600+-u", "two words", "say\"hi\"", "a\\", ";rm$(x)`y`"}}));
}

TEST_F(PlatformTest, StartProgramWithoutArgumentsPassesNone) {
    const fs::path recorder = At("dir with spaces") / "recorder";
    InstallRecorder(recorder);
    ASSERT_EQ(StartProgram(recorder, NativeString()), 0);
    // This is one start with an empty argument list. A bare Starts{} would mean that no start was
    // recorded.
    EXPECT_EQ(WaitForStarts(recorder, 1), Starts{std::vector<std::string>{}});
}

TEST_F(PlatformTest, StartProgramFindsABareNameInTheCurrentDirectory) {
    // The random part keeps a program of the same name from being found elsewhere, such as on the
    // search path.
    const std::string name = std::string("vlto-recorder-") + fs::unique_path("%%%%%%%%").string();
    InstallRecorder(At(name));
    const fs::path previous = fs::current_path();
    fs::current_path(dir_.path());
    const Status started = StartProgram(fs::path(name), fs::path("x").native());
    // The current directory belongs to the whole process. It goes back before the assertion,
    // because a failing ASSERT returns at once and would leave later tests in a directory that is
    // about to be removed.
    fs::current_path(previous);
    ASSERT_EQ(started, 0);
    EXPECT_EQ(WaitForStarts(At(name), 1), Starts{{"x"}});
}

TEST_F(PlatformTest, StartProgramOfAMissingProgramFails) {
    // Three ways to name no program: a full path without a file, a bare name that no search can
    // find, and an empty path. Each has to be reported to the caller by StartProgram itself.
    EXPECT_NE(StartProgram(At("missing.exe"), fs::path("-u").native()), 0);
    const std::string bare = "vlto-no-such-program-" + fs::unique_path("%%%%%%%%").string();
    EXPECT_NE(StartProgram(fs::path(bare), NativeString()), 0);
    EXPECT_NE(StartProgram(fs::path(), NativeString()), 0);
}

// ---------------------------------------------------------------------------------------
// Download

class DownloadTest : public PlatformTest {
protected:
    // An override replaces the base version, so that one is called first. The folder has to exist
    // before server() is first used, as the server is started on it.
    void SetUp() override {
        PlatformTest::SetUp();
        fs::create_directories(At("served"));
    }
    fs::path Served(const std::string& name) const { return At("served") / name; }
    HttpServer& server() {
        // Started on first use and then kept, so a test that never calls server(), such as the one
        // for file URLs, runs none. Within a test, requests and connections add up over all its
        // downloads.
        if (!server_) server_ = std::make_unique<HttpServer>(At("served"));
        return *server_;
    }

private:
    // Members of the derived class are destroyed before those of the base, so the server is gone
    // before dir_ and the folder it serves.
    std::unique_ptr<HttpServer> server_;
};

TEST_F(DownloadTest, FetchesTheWholeResource) {
    const std::string content = Pattern(2 * 1024 * 1024 + 3);
    WriteFile(Served("big.bin"), content);
    // The target exists already: the download has to replace its content, not add to it.
    WriteFile(At("target"), "older and longer content than nothing");
    ASSERT_EQ(Download(server().Url("big.bin"), At("target")), 0);
    EXPECT_EQ(ReadFile(At("target")), content);
    EXPECT_EQ(server().Requests(), std::vector<std::string>{"/big.bin"});
}

TEST_F(DownloadTest, FetchesAnEmptyResource) {
    WriteFile(Served("empty"), "");
    ASSERT_EQ(Download(server().Url("empty"), At("target")), 0);
    // Checked by itself, so that an empty resource is known to leave an empty file and not merely
    // no content.
    EXPECT_TRUE(fs::exists(At("target")));
    EXPECT_EQ(ReadFile(At("target")), "");
}

TEST_F(DownloadTest, ErrorStatusesFail) {
    EXPECT_NE(Download(server().Url("missing"), At("target")), 0);
    server().SetRules(R"({"broken": {"status": 500, "body": "server error page"}})");
    // The file is there to be served, so the failure comes from the status the rule sets and not
    // from a missing resource.
    WriteFile(Served("broken"), "the real content");
    EXPECT_NE(Download(server().Url("broken"), At("target")), 0);
}

TEST_F(DownloadTest, ARefusedConnectionFails) {
    std::string url;
    {
        // The server ends with the block, while its address lives on in `url`: nothing listens at
        // that port any more when the download tries it.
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
    // Both requests in this order show that the content came by way of the redirect.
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
        // A refused redirect may still leave a target, so its absence is not required; what counts
        // is that the local content is not in it.
        if (fs::exists(At("target"))) EXPECT_EQ(ReadFile(At("target")).find("local secret"), std::string::npos);
    }
}

TEST_F(DownloadTest, TakesFileUrls) {
    WriteFile(At("local"), "local content");
    // An absolute POSIX path begins with a slash, which makes the usual three after "file:".
    // generic_string keeps forward slashes on Windows too.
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
    // The two calls are separate, so the connection has to outlive the first Download to be used
    // by the second.
    EXPECT_EQ(server().Connections(), 1);
}

TEST_F(DownloadTest, FailsWhenTheTargetCannotBeCreated) {
    WriteFile(Served("file"), "content");
    EXPECT_NE(Download(server().Url("file"), At("no-such-dir") / "target"), 0);
}

// ---------------------------------------------------------------------------------------
// DownloadAll

// A batch for DownloadAll that records what the engine does with it: the outcomes of each
// request, how many were taken and not finished at once, and when each ended.
class RecordingQueue : public DownloadQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Adds a request; returns its id.
    std::size_t Add(const std::string& url, const fs::path& target,
                    std::uint64_t maxBytes = 64 * 1024 * 1024) {
        // The first request gets id 100, the next 101, and so on. An id less 100 is thus the index
        // in requests_, which Finished and many tests rely on.
        DownloadRequest request;
        request.id = requests_.size() + 100;  // ids are the caller's, not positions
        request.url = url;
        request.target = target;
        request.maxBytes = maxBytes;
        requests_.push_back(request);
        return request.id;
    }

    // Hands out the requests in the order they were added and notes when. With three requests,
    // calls one to three return true and the fourth returns false and sets askedAfterEnd_ to 1; a
    // fifth would make it 2, which ExpectAllFinishedOnce reports.
    bool Next(DownloadRequest& request) override {
        Enter();
        if (askedAfterEnd_ > 0 || next_ == requests_.size()) {
            ++askedAfterEnd_;
            Leave();
            return false;
        }
        request = requests_[next_++];
        // The time runs from here, not from the first byte, so waiting for a free connection
        // counts in SecondsToEnd.
        taken_[request.id] = Clock::now();
        // open_ is raised here and lowered in Finished, so mostOpen_ is the largest number of
        // requests the engine held at one time, whether or not they were on a connection yet.
        mostOpen_ = std::max(mostOpen_, ++open_);
        Leave();
        return true;
    }

    void Finished(const DownloadRequest& request, Status result) override {
        Enter();
        // Results are collected in a list and not overwritten, so a request finished twice remains
        // visible to Outcome.
        outcomes_[request.id].push_back(result);
        ended_[request.id] = Clock::now();
        --open_;
        // The engine has to give back the request as it received it. An id that was never handed
        // out makes at() throw.
        if (request.url != requests_.at(request.id - 100).url) ADD_FAILURE() << "request changed";
        Leave();
    }

    std::size_t size() const { return requests_.size(); }
    std::size_t mostOpen() const { return mostOpen_; }
    // The one outcome of a request; a failure of the test when it had none or several.
    Status Outcome(std::size_t id) const {
        const auto found = outcomes_.find(id);
        if (found == outcomes_.end() || found->second.size() != 1) {
            ADD_FAILURE() << "request " << id << " was finished "
                          << (found == outcomes_.end() ? 0 : found->second.size()) << " times";
            // The failure recorded above is what counts: -1 alone would satisfy a test that
            // expects some nonzero outcome.
            return -1;
        }
        return found->second.front();
    }
    double SecondsToEnd(std::size_t id) const {
        // at() throws for a request that was not both taken and finished, so this is for use after
        // ExpectAllFinishedOnce.
        return std::chrono::duration<double>(ended_.at(id) - taken_.at(id)).count();
    }
    Clock::time_point EndOf(std::size_t id) const { return ended_.at(id); }
    // Every request taken, none asked for after the queue said it had no more, none
    // finished twice.
    void ExpectAllFinishedOnce() const {
        EXPECT_EQ(next_, requests_.size());
        // Exactly one: the engine has to ask until it is told there is no more, and then stop
        // asking.
        EXPECT_EQ(askedAfterEnd_, 1u);
        // Called for its check, not its result: Outcome fails the test unless the request has
        // exactly one.
        for (const DownloadRequest& request : requests_) Outcome(request.id);
    }

private:
    void Enter() {
        // The flag is set for the length of a call, so a Finished made from within Next, or a call
        // from a second thread, can find it still set. It reports and does not guard, and the test
        // goes on. Each way out of Next and Finished has to pass through Leave.
        if (inside_) ADD_FAILURE() << "the queue was entered twice at once";
        inside_ = true;
    }
    void Leave() { inside_ = false; }

    std::vector<DownloadRequest> requests_;
    std::size_t next_ = 0;
    // Counts the calls of Next that returned false, the first one included.
    std::size_t askedAfterEnd_ = 0;
    std::size_t open_ = 0;
    std::size_t mostOpen_ = 0;
    bool inside_ = false;
    // Keyed by id, with the results of each request in the order they were reported.
    std::map<std::size_t, std::vector<Status>> outcomes_;
    std::map<std::size_t, Clock::time_point> taken_;
    std::map<std::size_t, Clock::time_point> ended_;
};

// Puts a name in quotes for the JSON rules. It escapes nothing, so it suits names without quotes
// and backslashes, like the ones used here.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

TEST_F(DownloadTest, ABatchFetchesEveryFileOverEightConnectionsAtMost) {
    // Each answer waits a little, so that the transfers overlap.
    std::string rules = "{";
    RecordingQueue queue;
    std::vector<std::string> contents;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "file" + std::to_string(i);
        // The lengths run from 0 for file0 to 98703 for file99, so that no two files are alike and
        // a mix-up between transfers shows in the content.
        contents.push_back(Pattern(static_cast<std::size_t>(i) * 997));
        WriteFile(Served(name), contents.back());
        rules += (i == 0 ? "" : ",") + Quoted(name) + R"(: {"delay": 0.2})";
        queue.Add(server().Url(name), At(name));
    }
    server().SetRules(rules + "}");

    ASSERT_EQ(DownloadAll(queue), 0);
    queue.ExpectAllFinishedOnce();
    for (std::size_t i = 0; i < contents.size(); ++i) {
        EXPECT_EQ(queue.Outcome(100 + i), 0) << i;
        EXPECT_EQ(ReadFile(At("file" + std::to_string(i))), contents[i]) << i;
    }
    // Equality, not just a limit: the delays keep enough answers open at once that the bound has
    // to be reached as well as kept.
    EXPECT_EQ(server().MostRequestsAtOnce(), static_cast<int>(kMaxConnectionsPerServer));
    EXPECT_LE(server().Connections(), static_cast<int>(kMaxConnectionsPerServer));
    EXPECT_LE(queue.mostOpen(), kMaxTransfersInFlight);
    // The engine takes requests from the queue before a connection is free for them. Together with
    // the line above, the number held lies over the connection bound and not over
    // kMaxTransfersInFlight.
    EXPECT_GT(queue.mostOpen(), kMaxConnectionsPerServer);
}

TEST_F(DownloadTest, EachTransferOfABatchHasItsOwnOutcome) {
    WriteFile(At("secret"), "local secret");
    WriteFile(At("local"), "local content");
    WriteFile(Served("whole"), Pattern(300000));
    WriteFile(Served("other"), "redirected here");
    WriteFile(Served("empty"), "");
    WriteFile(Served("exact"), Pattern(5000));
    WriteFile(Served("large"), Pattern(5001));
    // "cut" and "reset" send the file of "whole" under names of their own, so their failure can be
    // set against the same content arriving complete in the same batch.
    server().SetRules(R"({
        "failing": {"status": 500, "body": "an error page"},
        "cut": {"body_file": ")" + Served("whole").string() + R"(", "truncate": 1000},
        "reset": {"body_file": ")" + Served("whole").string() + R"(", "reset_after": 1000},
        "endless": {"endless": true},
        "to_http": {"redirect": ")" + server().Url("other") + R"("},
        "to_file": {"redirect": "file://)" + fs::absolute(At("secret")).generic_string() + R"("}
    })");
    std::string refused;
    {
        HttpServer gone(At("served"));
        refused = gone.Url("whole");
    }
    struct Case {
        // Also the name of the target under "got", so that cases sharing a URL, such as "exact"
        // and "not_empty", do not share a file.
        std::string name;
        std::string url;
        std::uint64_t maxBytes;
        bool succeeds;
        std::string content;  // when it succeeds
    };
    // The bound is inclusive: 5000 bytes pass a bound of 5000 and 5001 do not. Zero is a real
    // bound and does not mean unlimited, since "empty" passes it and "not_empty" fails. "cut" and
    // "reset" have a bound far above the 300000 bytes of their file, so that the broken transfer
    // fails them and not the size.
    const std::vector<Case> cases{
        {"whole", server().Url("whole"), 300000, true, Pattern(300000)},
        {"to_http", server().Url("to_http"), 1000, true, "redirected here"},
        {"empty", server().Url("empty"), 0, true, ""},
        {"exact", server().Url("exact"), 5000, true, Pattern(5000)},
        {"local", "file://" + fs::absolute(At("local")).generic_string(), 1000, true, "local content"},
        {"missing", server().Url("missing"), 1000, false, ""},
        {"failing", server().Url("failing"), 1000, false, ""},
        {"cut", server().Url("cut"), 1000000, false, ""},
        {"reset", server().Url("reset"), 1000000, false, ""},
        {"endless", server().Url("endless"), 100000, false, ""},
        {"large", server().Url("large"), 5000, false, ""},
        {"not_empty", server().Url("exact"), 0, false, ""},
        {"to_file", server().Url("to_file"), 1000, false, ""},
        {"refused", refused, 1000, false, ""},
    };
    RecordingQueue queue;
    for (const Case& c : cases) queue.Add(c.url, At("got") / c.name, c.maxBytes);
    // Added after the cases, so that case i keeps the id 100 + i.
    const std::size_t noDirectory = queue.Add(server().Url("whole"), At("no-such-dir") / "target");
    fs::create_directories(At("got"));

    // Zero although many transfers fail: the return value speaks for the batch as a whole, and the
    // single results go to Finished.
    ASSERT_EQ(DownloadAll(queue), 0);
    queue.ExpectAllFinishedOnce();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path target = At("got") / c.name;
        if (c.succeeds) {
            EXPECT_EQ(queue.Outcome(100 + i), 0) << c.name;
            EXPECT_EQ(ReadFile(target), c.content) << c.name;
        } else {
            EXPECT_NE(queue.Outcome(100 + i), 0) << c.name;
            // Whatever a failed transfer leaves stays within its bound.
            if (fs::exists(target)) {
                EXPECT_LE(fs::file_size(target), c.maxBytes) << c.name;
                EXPECT_EQ(ReadFile(target).find("local secret"), std::string::npos) << c.name;
            }
        }
    }
    EXPECT_NE(queue.Outcome(noDirectory), 0);
}

TEST_F(DownloadTest, AStalledTransferFailsAloneWhileTheOthersComplete) {
    WriteFile(Served("silent"), "never sent");
    WriteFile(Served("headers_only"), Pattern(100000));
    std::string rules = R"({"silent": {"delay": 3600}, "headers_only": {"stall_after": 0, "seconds": 3600})";
    RecordingQueue queue;
    // The two stalling requests come first and get ids 100 and 101, so they hold connections while
    // the others are served; the loop over the good files starts at 102.
    const std::size_t silent = queue.Add(server().Url("silent"), At("silent"));
    const std::size_t headersOnly = queue.Add(server().Url("headers_only"), At("headers_only"));
    for (int i = 0; i < 30; ++i) {
        const std::string name = "file" + std::to_string(i);
        WriteFile(Served(name), Pattern(1000 + static_cast<std::size_t>(i)));
        // The comma always leads, because the rules already begin with two entries.
        rules += "," + Quoted(name) + R"(: {"delay": 0.3})";
        queue.Add(server().Url(name), At(name));
    }
    server().SetRules(rules + "}");

    ASSERT_EQ(DownloadAll(queue), 0);
    queue.ExpectAllFinishedOnce();
    for (std::size_t id = 102; id < 100 + queue.size(); ++id) {
        EXPECT_EQ(queue.Outcome(id), 0) << id;
        // Each good file has ended before the silent one is given up, so none of them waited for
        // its connection to come free.
        EXPECT_LT(queue.EndOf(id), queue.EndOf(silent)) << id;
    }
    EXPECT_NE(queue.Outcome(silent), 0);
    EXPECT_NE(queue.Outcome(headersOnly), 0);
    // The times are printed and not asserted, as they depend on the load of the machine.
    std::cout << "the silent server was given up after " << queue.SecondsToEnd(silent)
              << " s, the one that sent only headers after " << queue.SecondsToEnd(headersOnly)
              << " s (bound " << kStallSeconds << " s)\n";
}

TEST_F(DownloadTest, ADrippingServerFailsAtTheEndOfAWindowWhileASlowHonestOneCompletes) {
    // A byte every two seconds never stalls, but brings far less than the floor.
    WriteFile(Served("dripping"), Pattern(1000));
    // A quarter above the documented floor of 256 B/s, past the end of the first 30 s window.
    const std::size_t perSecond = 320;
    // 320 bytes a second for 35 seconds make 11200 bytes, so the transfer is still running when
    // the first window closes. By then it has brought about 9600 bytes, against the 7680 that the
    // floor asks for in 30 seconds.
    const std::string slow = Pattern(perSecond * 35);
    WriteFile(Served("slow"), slow);
    // One byte every two seconds comes to about 15 bytes in a window, and the whole file would
    // take over half an hour.
    server().SetRules(R"({"dripping": {"drip": 1, "every": 2},
                          "slow": {"drip": )" + std::to_string(perSecond) + R"(, "every": 1}})");
    RecordingQueue queue;
    const std::size_t dripping = queue.Add(server().Url("dripping"), At("dripping"));
    const std::size_t honest = queue.Add(server().Url("slow"), At("slow"));

    ASSERT_EQ(DownloadAll(queue), 0);
    queue.ExpectAllFinishedOnce();
    EXPECT_NE(queue.Outcome(dripping), 0);
    EXPECT_EQ(queue.Outcome(honest), 0);
    EXPECT_EQ(ReadFile(At("slow")), slow);
    std::cout << "the dripping server was given up after " << queue.SecondsToEnd(dripping)
              << " s (window " << kRateWindowSeconds << " s); the slow one took "
              << queue.SecondsToEnd(honest) << " s\n";
}

TEST_F(DownloadTest, TransfersWaitingForAConnectionAreNotFailedByTheWait) {
    // Every connection is busy with a slow but honest transfer for longer than the stall
    // and connect bounds; the transfers queued behind them start only then.
    const std::size_t perSecond = 2048;
    // Derived from the stall bound, so that the wait stays longer than it when the bound is
    // changed.
    const std::size_t seconds = static_cast<std::size_t>(kStallSeconds) + 5;
    std::string rules = "{";
    RecordingQueue queue;
    // One slow transfer for each connection, added before the quick ones, so that no connection is
    // left for those.
    for (std::size_t i = 0; i < kMaxConnectionsPerServer; ++i) {
        const std::string name = "slow" + std::to_string(i);
        WriteFile(Served(name), Pattern(perSecond * seconds));
        rules += (i == 0 ? "" : ",") + Quoted(name) + R"(: {"drip": )" + std::to_string(perSecond) +
                 R"(, "every": 1})";
        queue.Add(server().Url(name), At(name));
    }
    server().SetRules(rules + "}");
    std::vector<std::size_t> waiting;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "quick" + std::to_string(i);
        WriteFile(Served(name), "quick " + std::to_string(i));
        // The ids are kept, because they start after the slow ones: with eight connections, at
        // 108.
        waiting.push_back(queue.Add(server().Url(name), At(name)));
    }

    ASSERT_EQ(DownloadAll(queue), 0);
    queue.ExpectAllFinishedOnce();
    for (std::size_t id = 100; id < 100 + queue.size(); ++id) EXPECT_EQ(queue.Outcome(id), 0) << id;
    for (std::size_t id : waiting) {
        // Turns an id back into the number in the file's name: with eight connections, 108 less
        // 100 less 8 is 0, for "quick0".
        EXPECT_EQ(ReadFile(At("quick" + std::to_string(id - 100 - kMaxConnectionsPerServer))),
                  "quick " + std::to_string(id - 100 - kMaxConnectionsPerServer));
    }
    std::cout << "the first transfer queued behind the slow ones ended after "
              << queue.SecondsToEnd(waiting.front()) << " s\n";
}

TEST_F(DownloadTest, ConnectionsLastFromOneBatchToTheNext) {
    for (int round = 0; round < 3; ++round) {
        // A new queue for each round, so the ids start at 100 again and run to 119. The server
        // stays the same for all three rounds.
        RecordingQueue queue;
        for (int i = 0; i < 20; ++i) {
            const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
            WriteFile(Served(name), name);
            queue.Add(server().Url(name), At(name));
        }
        ASSERT_EQ(DownloadAll(queue), 0);
        queue.ExpectAllFinishedOnce();
        for (std::size_t id = 100; id < 120; ++id) EXPECT_EQ(queue.Outcome(id), 0);
    }
    // The count covers all 60 downloads. If each batch opened its own connections, three rounds
    // could bring it to three times the bound.
    EXPECT_LE(server().Connections(), static_cast<int>(kMaxConnectionsPerServer));
}

TEST_F(DownloadTest, AnEmptyBatchEndsAtOnce) {
    RecordingQueue queue;
    EXPECT_EQ(DownloadAll(queue), 0);
    // With nothing added, this still requires that the engine asked once and took the refusal as
    // the end.
    queue.ExpectAllFinishedOnce();
}

}  // namespace
}  // namespace vlto::platform
