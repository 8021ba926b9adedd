// What the platform layer promises beyond the common contract on POSIX systems: file
// modes, the order of the flushes around a rename, descriptors kept from started
// programs, the program search, errors of a full disk, and the update interface found by
// its executable.
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "manifest_writer.hpp"
#include "support/http_server.hpp"
#include "support/app_directory.hpp"
#include "support/installed_programs.hpp"
#include "support/loopback_listener.hpp"
#include "support/mounted_tmpfs.hpp"
#include "support/named_cases.hpp"
#include "support/recorder.hpp"
#include "support/short_transfer_times.hpp"
#include "support/system_tools.hpp"
#include "support/tls_server.hpp"
#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vlto::platform {
namespace {

using test::InstallRecorder;
using test::ReadFile;
using test::RunProcess;
using test::SelfExecutable;
using test::Starts;
using test::TempDirectory;
using test::WaitForStarts;
using test::WriteFile;

// Run as "posix_platform_test --replace-child REPLACEMENT TARGET", the suite does one
// Replace and exits with its result, so that a tracer can watch that call alone.
constexpr const char* kReplaceChild = "--replace-child";

mode_t ModeOf(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) ADD_FAILURE() << "cannot stat " << file;
    return status.st_mode & 07777;
}

void AwaitFile(const fs::path& file) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class PosixPlatformTest : public ::testing::Test {
protected:
    void SetUp() override { InitializePaths(); }
    fs::path At(const std::string& name) const { return dir_.path() / name; }

    TempDirectory dir_{"vlto-posix"};
};

// ---------------------------------------------------------------------------------------
// File modes and flushes

// Replace writes the updater's own records: the bits of what it replaces, which someone
// else may have opened to the world, are not taken over.
TEST_F(PosixPlatformTest, ReplaceKeepsTheReplacementsOwnMode) {
    for (mode_t mode : {mode_t{0755}, mode_t{0666}, mode_t{0640}}) {
        WriteFile(At("installed"), "old");
        ASSERT_EQ(::chmod(At("installed").c_str(), mode), 0);
        WriteFile(At("installedup"), "new");
        ASSERT_EQ(::chmod(At("installedup").c_str(), 0600), 0);
        ASSERT_EQ(Replace(At("installedup"), At("installed")), 0);
        EXPECT_EQ(ModeOf(At("installed")), 0600u) << std::oct << mode;
    }
}

TEST_F(PosixPlatformTest, ReplaceOfANewFileKeepsTheReplacementsMode) {
    WriteFile(At("installedup"), "new");
    ASSERT_EQ(::chmod(At("installedup").c_str(), 0751), 0);
    ASSERT_EQ(Replace(At("installedup"), At("installed")), 0);
    EXPECT_EQ(ModeOf(At("installed")), 0751u);
}

TEST_F(PosixPlatformTest, CopyKeepsAnExecutableExecutable) {
    WriteFile(At("program"), "#!");
    ASSERT_EQ(::chmod(At("program").c_str(), 0755), 0);
    ASSERT_EQ(Copy(At("program"), At("copy")), 0);
    EXPECT_EQ(ModeOf(At("copy")) & 0111, 0111u);
}

// The mode a checked copy is given before it is renamed over its installed file: the
// installed file's read and write bits, the execute bits the release says, never a set-id
// bit; the copy's own bits where nothing is installed.
TEST_F(PosixPlatformTest, GiveModeTakesTheModelsBitsAndTheExecuteBitsAsTold) {
    const struct {
        const char* name;
        std::optional<mode_t> model;  // none: nothing at the model's name
        mode_t own;
        ExecuteBits bits;
        mode_t expected;
    } rows[] = {
        {"AsAnInstalledProgram", 0755, 0644, ExecuteBits::kAsModel, 0755},
        {"SetOverData", 0640, 0644, ExecuteBits::kSet, 0750},
        {"ClearedOverAProgram", 0755, 0644, ExecuteBits::kCleared, 0644},
        {"SetOverASetUidProgram", 04755, 0644, ExecuteBits::kSet, 0755},
        {"SetOverAWriteOnlyFile", 0200, 0644, ExecuteBits::kSet, 0200},
        {"SetWithNothingInstalled", std::nullopt, 0644, ExecuteBits::kSet, 0755},
        {"ClearedWithNothingInstalled", std::nullopt, 0755, ExecuteBits::kCleared, 0644},
        {"AsItCameWithNothingInstalled", std::nullopt, 0600, ExecuteBits::kAsModel, 0600},
    };
    for (const auto& row : rows) {
        boost::system::error_code ignored;
        fs::remove(At("installed"), ignored);
        WriteFile(At("installedup"), "new");
        ASSERT_EQ(::chmod(At("installedup").c_str(), row.own), 0);
        if (row.model) {
            WriteFile(At("installed"), "old");
            ASSERT_EQ(::chmod(At("installed").c_str(), *row.model), 0);
        }
        ASSERT_EQ(GiveMode(At("installedup"), At("installed"), row.bits), 0) << row.name;
        EXPECT_EQ(ModeOf(At("installedup")), row.expected) << row.name << " " << std::oct
                                                           << ModeOf(At("installedup"));
    }
}

// A link at the copy's name is never followed: what it leads to keeps its mode.
TEST_F(PosixPlatformTest, GiveModeFollowsNoLinkAtTheCopysName) {
    WriteFile(At("elsewhere"), "someone's file");
    ASSERT_EQ(::chmod(At("elsewhere").c_str(), 0600), 0);
    fs::create_symlink(At("elsewhere"), At("installedup"));
    EXPECT_EQ(GiveMode(At("installedup"), At("installed"), ExecuteBits::kSet), ELOOP);
    EXPECT_EQ(ModeOf(At("elsewhere")), 0600u);
}

// The file must reach the disk before the rename, and the rename (a change of the
// directory) with the flush of the directory after it; strace shows the order in which
// the process asked for them.
TEST_F(PosixPlatformTest, ReplaceFlushesTheFileThenRenamesAndFlushDirectoryFlushesTheRename) {
    if (const std::string why = test::StraceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    WriteFile(At("installed"), "old");
    WriteFile(At("installedup"), "new");
    const fs::path trace = At("trace.txt");
    const auto result = RunProcess({"strace", "-f", "-e", "trace=openat,fsync,rename,renameat,renameat2,unlink,unlinkat",
                                    "-o", trace.string(), SelfExecutable(), kReplaceChild,
                                    At("installedup").string(), At("installed").string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ReadFile(At("installed")), "new");

    // Lines such as: 1234  openat(AT_FDCWD, "/tmp/x/installedup", O_RDONLY|O_CLOEXEC) = 3
    // A descriptor number is reused once closed, so each open says what it now names.
    const std::regex opened(R"re(openat\(AT_FDCWD, "([^"]*)", ([A-Z_|]+)[^)]*\)\s*= (\d+))re");
    const std::regex flushed(R"re(fsync\((\d+)\)\s*= 0)re");
    const std::regex succeeded(R"re(\)\s*= 0$)re");
    const std::regex quoted(R"re("([^"]*)")re");
    std::map<std::string, std::string> named;
    std::vector<std::string> events;
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, opened)) {
            std::string role = "other";
            if (match[1] == At("installedup").string()) role = "file";
            if (match[1] == dir_.path().string() && match[2].str().find("O_DIRECTORY") != std::string::npos)
                role = "directory";
            named[match[3]] = role;
        } else if (std::regex_search(line, match, flushed)) {
            events.push_back("flush " + named[match[1]]);
        } else if (line.find("unlink") != std::string::npos) {
            // The installed name must never be missing: no unlink may come before the rename.
            events.push_back("unlink " + (line.find('"' + At("installed").string() + '"') != std::string::npos
                                              ? std::string("target")
                                              : std::string("other")));
        } else if (line.find("rename") != std::string::npos && std::regex_search(line, succeeded)) {
            std::vector<std::string> names;
            for (std::sregex_iterator it(line.begin(), line.end(), quoted), end; it != end; ++it)
                names.push_back((*it)[1]);
            if (names == std::vector<std::string>{At("installedup").string(), At("installed").string()})
                events.push_back("rename");
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{"flush file", "rename", "flush directory"}))
        << ReadFile(trace);
}

// Another process reading the installed file while it is replaced again and again must
// find it every time, and always whole: either the old or the new content.
TEST_F(PosixPlatformTest, AReaderNeverMissesTheInstalledFileWhileItIsReplaced) {
    const std::string contents[2] = {std::string(4096, 'a'), std::string(4096, 'b')};
    WriteFile(At("installed"), contents[0]);
    std::atomic<bool> done{false};
    std::atomic<long> looks{0}, missing{0}, partial{0};
    std::thread reader([&] {
        std::string buffer(8192, '\0');
        while (!done) {
            const int fd = ::open(At("installed").c_str(), O_RDONLY | O_CLOEXEC);
            ++looks;
            if (fd < 0) {
                ++missing;
                continue;
            }
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            ::close(fd);
            const std::string seen = got > 0 ? buffer.substr(0, static_cast<std::size_t>(got)) : "";
            if (seen != contents[0] && seen != contents[1]) ++partial;
        }
    });
    const int kReplacements = 500;
    int failed = 0;
    for (int i = 1; i <= kReplacements; ++i) {
        WriteFile(At("installedup"), contents[i % 2]);
        failed += Replace(At("installedup"), At("installed")) != 0;
    }
    done = true;
    reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(looks, kReplacements);
    EXPECT_EQ(missing, 0) << "of " << looks << " looks";
    EXPECT_EQ(partial, 0) << "of " << looks << " looks";
}

// ---------------------------------------------------------------------------------------
// A full disk

// A copy makes its target new: a link to a device at the name is replaced, and the device
// is never opened, let alone written.
TEST_F(PosixPlatformTest, ACopyOverALinkToADeviceReplacesTheLink) {
    WriteFile(At("source"), std::string(100000, 'x'));
    fs::create_symlink("/dev/full", At("full"));
    EXPECT_EQ(Copy(At("source"), At("full")), 0);
    EXPECT_EQ(ReadFile(At("full")), std::string(100000, 'x'));
    EXPECT_EQ(fs::symlink_status("/dev/full").type(), fs::character_file);
}

TEST_F(PosixPlatformTest, AFileSystemFillingUpGivesENOSPC) {
    test::MountedTmpfs small(At("small"), "size=64k");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << small.why();
    // Within one file system the kernel does the copy and reports the full disk itself.
    WriteFile(At("small") / "source", std::string(40 * 1024, 'x'));
    EXPECT_EQ(Copy(At("small") / "source", At("small") / "copy"), ENOSPC);
    // The partial copy is gone with the failure, and with it the space it took.
    EXPECT_FALSE(fs::exists(At("small") / "copy"));
    // A mapped file takes its space before any write to its view, which could only fault.
    MappedFile mapped;
    EXPECT_EQ(MapNewFile(At("small") / "mapped", 1024 * 1024, mapped), ENOSPC);
    EXPECT_FALSE(fs::exists(At("small") / "mapped"));

    WriteFile(At("served") / "file", std::string(100 * 1024, 'x'));
    test::HttpServer server(At("served"));
    EXPECT_EQ(Download(server.Url("file"), At("small") / "download"), ENOSPC);

    // The same for a transfer among others, which go on.
    class OneOnAFullDisk : public DownloadQueue {
    public:
        OneOnAFullDisk(std::string url, fs::path full, fs::path roomy)
            : url_(std::move(url)), targets_{std::move(full), std::move(roomy)} {}
        bool Next(DownloadRequest& request) override {
            if (taken_ == 2) return false;
            request.id = taken_;
            request.url = url_;
            request.target = targets_[taken_];
            request.maxBytes = 1000000;
            ++taken_;
            return true;
        }
        void Finished(const DownloadRequest& request, Status result) override {
            results[request.id] = result;
        }
        Status results[2] = {-1, -1};

    private:
        std::string url_;
        fs::path targets_[2];
        std::size_t taken_ = 0;
    } batch(server.Url("file"), At("small") / "batch", At("roomy"));
    EXPECT_EQ(DownloadAll(batch), 0);
    EXPECT_EQ(batch.results[0], ENOSPC);
    EXPECT_EQ(batch.results[1], 0);
}

TEST_F(PosixPlatformTest, CopyWorksAcrossFileSystems) {
    // The kernel copies only within one file system; between two the bytes go through
    // the copy's own buffer.
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    TempDirectory other("vlto-posix");
    const fs::path shm = fs::path("/dev/shm") / fs::unique_path("vlto-posix-%%%%%%%%");
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    WriteFile(shm, content);
    const Status copied = Copy(shm, At("copy"));
    const Status back = Copy(At("copy"), shm.string() + "-back");
    const std::string returned = back == 0 ? ReadFile(shm.string() + "-back") : "";
    fs::remove(shm);
    fs::remove(shm.string() + "-back");
    ASSERT_EQ(copied, 0);
    EXPECT_EQ(ReadFile(At("copy")), content);
    ASSERT_EQ(back, 0);
    EXPECT_EQ(returned, content);
}

// ---------------------------------------------------------------------------------------
// FIFOs and devices, which no read or copy may wait on. Opening either end of a FIFO
// blocks until its other end is opened, root or not, so each call runs in a child
// process that is killed should it block.

TEST_F(PosixPlatformTest, InputFileOpensOnlyRegularFilesAndNeverBlocks) {
    ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0644), 0) << std::strerror(errno);
    fs::create_directories(At("directory"));
    WriteFile(At("file"), "text");
    const std::vector<std::pair<fs::path, Status>> cases{
        {At("file"), 0},          {At("fifo"), EINVAL},        {"/dev/null", EINVAL},
        {"/dev/zero", EINVAL},    {At("directory"), EISDIR},   {At("absent"), ENOENT},
    };
    for (const auto& [file, status] : cases) {
        const std::optional<int> opened = test::RunForked([&file = file] {
            InputFile input;
            return input.Open(file);
        });
        ASSERT_TRUE(opened.has_value()) << file << ": the open blocked";
        EXPECT_EQ(*opened, status) << file;
    }
}

// A mapped file is opened as InputFile opens one, and only within its bound; a new one is
// what its view was given.
TEST_F(PosixPlatformTest, MappingsReadOnlyRegularFilesWithinTheirBoundAndWriteNewOnes) {
    ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0644), 0) << std::strerror(errno);
    fs::create_directories(At("directory"));
    WriteFile(At("file"), "text");
    WriteFile(At("empty"), "");
    fs::create_symlink(At("file"), At("link"));
    const std::vector<std::pair<fs::path, Status>> cases{
        {At("file"), 0},        {At("empty"), 0},          {At("fifo"), EINVAL},
        {"/dev/zero", EINVAL},  {At("directory"), EISDIR}, {At("absent"), ENOENT},
        {At("link"), ELOOP},
    };
    for (const auto& [file, status] : cases) {
        const std::optional<int> mapped = test::RunForked([&file = file] {
            MappedFile mapping;
            return MapForReading(file, 4, mapping);
        });
        ASSERT_TRUE(mapped.has_value()) << file << ": the mapping blocked";
        EXPECT_EQ(*mapped, status) << file;
    }
    MappedFile mapping;
    ASSERT_EQ(MapForReading(At("file"), 4, mapping), 0);
    EXPECT_EQ(std::string(mapping.data(), mapping.size()), "text");
    EXPECT_EQ(mapping.writable(), nullptr);
    EXPECT_EQ(MapForReading(At("file"), 3, mapping), kTooLargeToMap);
    EXPECT_EQ(mapping.size(), 0u);

    // Whatever stood at the name, a link included, is replaced, never written through.
    fs::create_symlink(At("file"), At("new"));
    const std::string content(3 * 4096 + 5, 'w');
    MappedFile created;
    ASSERT_EQ(MapNewFile(At("new"), content.size(), created), 0);
    std::copy(content.begin(), content.end(), created.writable());
    // What is given back stays written.
    created.Release(created.size());
    EXPECT_EQ(std::string(created.data(), created.size()), content);
    EXPECT_EQ(created.Close(), 0);
    EXPECT_FALSE(fs::is_symlink(At("new")));
    EXPECT_EQ(ReadFile(At("new")), content);
    EXPECT_EQ(ReadFile(At("file")), "text");
    EXPECT_EQ(MapNewFile(At("directory"), 10, created), EISDIR);
}

TEST_F(PosixPlatformTest, CopyFromAFifoFailsAtOnceAndOneAtTheTargetIsReplaced) {
    ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0644), 0) << std::strerror(errno);
    WriteFile(At("file"), "text");
    auto copy = [](const fs::path& from, const fs::path& to) {
        return test::RunForked([&] { return Copy(from, to); });
    };

    // From a FIFO or a device, refused as InputFile refuses them, and nothing is made.
    for (const fs::path& source : {At("fifo"), fs::path("/dev/null")}) {
        const std::optional<int> copied = copy(source, At("copy"));
        ASSERT_TRUE(copied.has_value()) << source << ": the copy blocked";
        EXPECT_EQ(*copied, EINVAL) << source;
        EXPECT_FALSE(fs::exists(At("copy"))) << source;
    }

    // To a FIFO, with or without a reader: the FIFO is no file the copy made, so it is
    // replaced by a new file, and nothing is ever written into it.
    std::optional<int> copied = copy(At("file"), At("fifo"));
    ASSERT_TRUE(copied.has_value()) << "the copy blocked on a FIFO without a reader";
    EXPECT_EQ(*copied, 0);
    EXPECT_EQ(ReadFile(At("fifo")), "text");

    ASSERT_EQ(::mkfifo(At("read fifo").c_str(), 0644), 0) << std::strerror(errno);
    const int reader = ::open(At("read fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    copied = copy(At("file"), At("read fifo"));
    char byte = 0;
    const ssize_t received = ::read(reader, &byte, 1);
    ::close(reader);
    ASSERT_TRUE(copied.has_value()) << "the copy blocked on a FIFO with a reader";
    EXPECT_EQ(*copied, 0);
    EXPECT_EQ(received, 0) << "the copy wrote into the FIFO";
    EXPECT_EQ(fs::symlink_status(At("read fifo")).type(), fs::regular_file);
    EXPECT_EQ(ReadFile(At("file")), "text");
}

// ---------------------------------------------------------------------------------------
// RunProgram

// Each argument arrives as it was given, whatever a shell or a Windows command line would
// make of it; the program is waited for, and its end comes back as its exit code.
TEST_F(PosixPlatformTest, RunProgramPassesEachArgumentAsItIsAndWaitsForItsEnd) {
    const std::string out = At("arguments").string();
    const struct {
        const char* name;
        std::string script;
        int exitCode;
        std::string written;
    } rows[] = {
        {"an exit code", "printf '[%s]' \"$@\" > " + out + "; exit 7", 7,
         "[two words][\"quoted\"][][back\\slash\\][$HOME]"},
        {"ended by a signal", "printf done > " + out + "; kill -9 $$", 128 + 9, "done"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(At("arguments"));
        int exitCode = -1;
        ASSERT_EQ(RunProgram("sh", {"-c", row.script, "sh", "two words", "\"quoted\"", "",
                                    "back\\slash\\", "$HOME"},
                             exitCode),
                  0);
        EXPECT_EQ(exitCode, row.exitCode);
        // Written before the program ended: no waiting is needed to read it.
        EXPECT_EQ(ReadFile(At("arguments")), row.written);
    }
    int exitCode = -1;
    EXPECT_EQ(RunProgram("vlto-no-such-program-" + fs::unique_path("%%%%%%%%").string(), {},
                         exitCode),
              ENOENT);
}

// ---------------------------------------------------------------------------------------
// StartProgram

Status Start(const fs::path& program, const std::string& arguments = {}) {
    return StartProgram(program, NativeString(arguments));
}

TEST_F(PosixPlatformTest, StartedProgramsGetOnlyTheStandardStreams) {
    // A descriptor the updater holds without close-on-exec, as a library might.
    const int held = ::open(At("held-by-the-updater").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(held, 0);
    // The shell here is only the test's probe: it lists its own descriptors.
    const Status started =
        Start("/bin/sh", "-c \"ls -l /proc/$$/fd/ > " + At("fds.tmp").string() + "; mv " +
                             At("fds.tmp").string() + " " + At("fds").string() + "\"");
    ::close(held);
    ASSERT_EQ(started, 0);
    AwaitFile(At("fds"));
    const std::string listing = ReadFile(At("fds"));
    EXPECT_EQ(listing.find("held-by-the-updater"), std::string::npos) << listing;
}

// A POSIX name may hold what a Windows command line would read as quoting or escaping:
// the program path is taken as it is, and only the arguments are split.
TEST_F(PosixPlatformTest, StartProgramTakesAProgramPathWithQuotesAsItIs) {
    for (const std::string& directory : {std::string("q\"x"), std::string("\"a b\" c\\\""),
                                         std::string("back\\slash \"")}) {
        const fs::path recorder = At(directory) / "vlto-recorder";
        InstallRecorder(recorder);
        ASSERT_EQ(Start(recorder, "\"one arg\" two"), 0) << recorder;
        EXPECT_EQ(WaitForStarts(recorder, 1), (Starts{{"one arg", "two"}})) << recorder;
    }
}

TEST_F(PosixPlatformTest, StartProgramLooksBesideTheRunningProgramBeforeTheCurrentDirectory) {
    const std::string name = "vlto-beside-" + fs::unique_path("%%%%%%%%").string();
    const fs::path beside = fs::path(SelfExecutable()).parent_path() / name;
    InstallRecorder(beside);
    InstallRecorder(At(name));
    const fs::path previous = fs::current_path();
    fs::current_path(dir_.path());
    const Status started = Start(name);
    fs::current_path(previous);
    if (started == 0) WaitForStarts(beside, 1);
    const bool ranBeside = fs::exists(beside.string() + ".log");
    boost::system::error_code ignored;
    fs::remove(beside, ignored);
    fs::remove(beside.string() + ".log", ignored);
    ASSERT_EQ(started, 0);
    EXPECT_TRUE(ranBeside);
    EXPECT_FALSE(fs::exists(At(name + ".log")));
}

// A bare program name looked up along PATH: `path` lists the row's directories in
// order, `arrange` puts what stands at the name in them before the recorder's directory
// `holder`, and the recorder there records the one start.
struct BareName {
    const char* name;
    std::vector<std::string> path;
    std::function<void(const fs::path& dir, const std::string& program)> arrange;
    std::string holder;
    std::string arguments;
    Starts starts;
};

VLTO_PRINTS_ITS_NAME(BareName)

class StartBareNameTest : public PosixPlatformTest, public ::testing::WithParamInterface<BareName> {};

TEST_P(StartBareNameTest, StartsTheFirstExecutableFileOnPath) {
    const BareName& c = GetParam();
    const std::string name = "vlto-on-path-" + fs::unique_path("%%%%%%%%").string();
    c.arrange(dir_.path(), name);
    InstallRecorder(At(c.holder) / name);
    std::string path;
    for (const std::string& directory : c.path) path += (path.empty() ? "" : ":") + At(directory).string();
    const std::string previous = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", path.c_str(), 1);
    const Status started = Start(name, c.arguments);
    ::setenv("PATH", previous.c_str(), 1);
    ASSERT_EQ(started, 0);
    EXPECT_EQ(WaitForStarts(At(c.holder) / name, 1), c.starts);
}

const BareName kBareNames[] = {
    {"AfterADirectoryNotThere", {"empty", "bin"}, [](const fs::path&, const std::string&) {}, "bin",
     "found", Starts{{"found"}}},
    {"PastWhatIsNotAnExecutableFile",
     {"first", "second", "third"},
     [](const fs::path& dir, const std::string& program) {
         fs::create_directories(dir / "first" / program);  // a directory of that name
         WriteFile(dir / "second" / program, "data");      // a file without execute permission
     },
     "third",
     "",
     Starts{std::vector<std::string>{}}},
};

INSTANTIATE_TEST_SUITE_P(Rows, StartBareNameTest, ::testing::ValuesIn(kBareNames), test::CaseName());

// The program the updater hands over to starts with no signal blocked or ignored, even
// when the updater itself was started with some blocked and some ignored.
class InheritedSignals {
public:
    InheritedSignals() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : {SIGUSR1, SIGUSR2, SIGTERM, SIGCHLD}) sigaddset(&blocked, signal);
        ::sigprocmask(SIG_BLOCK, &blocked, &previousMask_);
        for (int signal : {SIGHUP, SIGINT, SIGPIPE, SIGQUIT}) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(signal, &ignore, &previous_[signal]);
        }
    }
    ~InheritedSignals() {
        for (int signal : {SIGHUP, SIGINT, SIGPIPE, SIGQUIT}) ::sigaction(signal, &previous_[signal], nullptr);
        ::sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
    }

private:
    sigset_t previousMask_{};
    struct sigaction previous_[NSIG] {};
};

// The "Name:\tvalue" lines of /proc/<pid>/status that the signal fixture wrote.
std::map<std::string, std::string> SignalState(const fs::path& report) {
    std::map<std::string, std::string> state;
    std::istringstream lines(ReadFile(report));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        state[line.substr(0, colon)] = value;
    }
    return state;
}

// SigBlk or SigIgn as a set of signals, bit n - 1 for signal n. The C library's own two
// signals below SIGRTMIN (32 and 33 in glibc) are left out: glibc's posix_spawn marks them
// ignored in every child it starts, whatever the caller asks, and the next program's C
// library sets them up for itself.
std::uint64_t ApplicationSignals(const std::string& hex) {
    std::uint64_t set = std::stoull(hex, nullptr, 16);
    for (int signal = 32; signal < SIGRTMIN; ++signal) set &= ~(std::uint64_t{1} << (signal - 1));
    return set;
}

TEST_F(PosixPlatformTest, AStartedProgramHasNoSignalBlockedOrIgnored) {
    const fs::path program = At("signal_state");
    fs::copy_file(fs::path(VLTO_FIXTURE_BIN_DIR) / "fixture_signal_state", program);
    Status started = 0;
    {
        InheritedSignals inherited;
        started = Start(program.string());
    }
    ASSERT_EQ(started, 0);
    const fs::path report = program.string() + ".signals";
    AwaitFile(report);
    const std::map<std::string, std::string> state = SignalState(report);
    EXPECT_EQ(ApplicationSignals(state.at("SigBlk")), 0u) << ReadFile(report);
    EXPECT_EQ(ApplicationSignals(state.at("SigIgn")), 0u) << ReadFile(report);
}

// The same through the built updater, started with those signals blocked and ignored:
// after a pass over an empty list it starts the main program, the stand-in.
TEST_F(PosixPlatformTest, TheUpdatersNextProgramHasNoSignalBlockedOrIgnored) {
    const fs::path app = At("app");
    const fs::path updater = app / "vlto_updater";
    fs::create_directories(app);
    fs::copy_file(VLTO_UPDATER_EXE, updater);
    fs::copy_file(fs::path(VLTO_FIXTURE_BIN_DIR) / "fixture_signal_state", app / "Ostrivan.exe");
    std::vector<std::u16string> strings{manifest::Utf16FromUtf8("http://127.0.0.1:9/")};
    WriteFile(app / "update_self", manifest::ManifestBytes(strings));
    test::ProcessResult run;
    {
        InheritedSignals inherited;
        run = RunProcess({updater.string(), "-u"});
    }
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_FALSE(fs::exists(app / "update_self"));
    const fs::path report = app / "Ostrivan.exe.signals";
    AwaitFile(report);
    const std::map<std::string, std::string> state = SignalState(report);
    EXPECT_EQ(ApplicationSignals(state.at("SigBlk")), 0u) << ReadFile(report);
    EXPECT_EQ(ApplicationSignals(state.at("SigIgn")), 0u) << ReadFile(report);
}

// ---------------------------------------------------------------------------------------
// Download: which URLs go out, and the bounds on a connection that does not answer

// Schemes other than http, https and file reach no server, though one listens at the port.
TEST_F(PosixPlatformTest, DownloadOfAnotherSchemeConnectsNowhere) {
    test::LoopbackListener listener;
    const std::string port = std::to_string(listener.port());
    for (const std::string scheme : {"ftp", "ftps", "gopher", "gophers", "dict", "ldap", "ldaps",
                                     "imap", "imaps", "pop3", "pop3s", "smtp", "smtps", "telnet",
                                     "rtsp", "mqtt", "smb", "smbs", "scp", "sftp", "ws", "wss"}) {
        const std::string url = scheme + "://127.0.0.1:" + port + "/a.txt";
        EXPECT_NE(Download(url, At("target")), 0) << url;
        EXPECT_EQ(listener.TakeConnections(), 0) << url;
    }
    // The listener does see a connection that is made.
    EXPECT_TRUE(test::LoopbackConnects(listener.port()));
    EXPECT_EQ(listener.TakeConnections(), 1);
}

// A server that does not take the connection (its queue is full, so the kernel drops the
// handshake) is given up at the connect bound, well before the kernel itself would stop
// trying (over two minutes): the documented 20 s, and a short bound of the call table's
// (TransferBounds), which the engine takes for its own. The figure is printed.
TEST_F(PosixPlatformTest, DownloadGivesUpAConnectionThatIsNeverTaken) {
    struct Row {
        const char* name;
        bool shortTimes;
        double notBefore;  // the bound itself
        double before;     // far from any other bound
    };
    const Row rows[] = {
        {"documented", false, static_cast<double>(kConnectTimeoutSeconds), 50.0},
        {"short", true, std::chrono::duration<double>(test::kShortTransferTimes.connect).count(),
         static_cast<double>(kConnectTimeoutSeconds)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<test::ShortTransferTimes> shortTimes;
        if (row.shortTimes) shortTimes.emplace();
        test::LoopbackListener listener(0);
        ASSERT_TRUE(listener.FillQueue()) << "the listener's queue never filled";
        const auto started = std::chrono::steady_clock::now();
        const Status status = Download(
            "http://127.0.0.1:" + std::to_string(listener.port()) + "/a.txt", At("target"));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << "a connection never taken ended after " << seconds << " s (" << row.name
                  << " bounds)\n";
        EXPECT_NE(status, 0);
        EXPECT_GE(seconds, row.notBefore);
        EXPECT_LT(seconds, row.before);
    }
}

// A server that sends part of the body and then stays silent far longer than the
// low-speed bound (20 s): the client is the one that hangs up. A connection silent for half
// the bound is given up for a new one that asks for the rest, and when that one is silent
// too the download ends: one or two hang-ups, each the client's.
TEST_F(PosixPlatformTest, DownloadHangsUpOnAServerThatStopsSending) {
    WriteFile(At("served") / "slow.bin", std::string(100000, 's'));
    test::HttpServer server(At("served"));
    server.SetRules(R"({"slow.bin": {"stall_after": 1000, "seconds": 150}})");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NE(Download(server.Url("slow.bin"), At("target")), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "a server that stopped sending was left after " << seconds << " s\n";
    // The documented stall bound, counted from the last byte that came.
    EXPECT_GE(seconds, static_cast<double>(kStallSeconds));
    // The server notes a hang-up when it next tries to send; give it a moment for each.
    std::vector<std::string> left;
    for (int i = 0; i < 40 && left.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = server.ClientsLeftDuringStall();
    }
    EXPECT_FALSE(left.empty()) << "the server ended the stall itself";
    EXPECT_LE(left.size(), 2u);
    for (const std::string& name : left) EXPECT_EQ(name, "slow.bin");
}

// ---------------------------------------------------------------------------------------
// TLS
//
// A certificate is trusted when the system's CA bundle holds it. The trusting runs see a
// bundle with the test server's certificate added, bind-mounted over the system's in a
// mount namespace of their own; nothing reaches them through their environment.

// Run as "posix_platform_test --download-child URL TARGET", the suite does one Download
// and exits with its result.
constexpr const char* kDownloadChild = "--download-child";

TEST_F(PosixPlatformTest, DownloadOverTlsNeedsACertificateTheSystemTrustsForThatName) {
    if (const std::string why = test::TlsServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    WriteFile(At("served") / "a.txt", "over tls");
    test::TlsServer server(At("served"));

    // Not in the system's bundle: refused before any request is made, with the errno that
    // stands for a rejected key.
    EXPECT_EQ(Download(server.Url("a.txt"), At("untrusted")), EKEYREJECTED);
    EXPECT_TRUE(server.Requests().empty());

    if (const std::string why = test::TrustingUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const fs::path bundle = server.TrustingBundle();
    const test::ProcessResult trusted =
        test::RunTrusting(bundle, {SelfExecutable(), kDownloadChild, server.Url("a.txt"),
                                   At("trusted").string()});
    EXPECT_EQ(trusted.exitCode, 0) << trusted.err;
    EXPECT_EQ(fs::exists(At("trusted")) ? ReadFile(At("trusted")) : "", "over tls");
    EXPECT_EQ(server.RequestLines(), std::vector<std::string>{"GET /a.txt HTTP/2.0"});

    // A trusted certificate, but for another name than the one asked for.
    const test::ProcessResult otherName = test::RunTrusting(
        bundle, {SelfExecutable(), kDownloadChild,
                 "https://localhost:" + std::to_string(server.port()) + "/a.txt",
                 At("other-name").string()});
    EXPECT_EQ(otherName.exitCode, EKEYREJECTED) << otherName.err;
}

// The same through the built updater: an application directory whose base URL is the TLS
// server installs nothing while the certificate is not trusted, and installs it when it is.
TEST_F(PosixPlatformTest, TheUpdaterInstallsOverTlsOnlyFromATrustedServer) {
    if (const std::string why = test::TlsServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::AppDirectory dir;
    const fs::path updater = test::InstallPrograms(dir.app());
    dir.Install("a.txt", "old");
    dir.Publish("a.txt", "new");
    test::TlsServer server(dir.release());

    dir.WriteManifest(server.WideUrl(), {L"a.txt"});
    const test::ProcessResult untrusted = RunProcess({updater.string(), "-u"});
    ASSERT_EQ(untrusted.exitCode, 0) << untrusted.err;
    EXPECT_EQ(dir.Installed("a.txt"), "old");
    EXPECT_FALSE(fs::exists(dir.app() / "update_backup"));
    EXPECT_TRUE(server.Requests().empty());

    if (const std::string why = test::TrustingUnavailable(); !why.empty()) GTEST_SKIP() << why;
    dir.WriteManifest(server.WideUrl(), {L"a.txt"});
    const test::ProcessResult trusted =
        test::RunTrusting(server.TrustingBundle(), {updater.string(), "-u"});
    ASSERT_EQ(trusted.exitCode, 0) << trusted.err;
    EXPECT_EQ(dir.Installed("a.txt"), "new");
    EXPECT_EQ(dir.Installed("update_backup/a.txt"), "old");
}

// ---------------------------------------------------------------------------------------
// TerminateUpdateInterface

// A recorder copy that stays running until it is killed. Several may run one file.
class RunningProgram {
public:
    explicit RunningProgram(const fs::path& file) {
        if (!fs::exists(file)) InstallRecorder(file);
        WriteFile(file.string() + ".stay", "");
        const std::string path = file.string();
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        // posix_spawn returns once the program has been executed, so /proc shows it.
    }
    ~RunningProgram() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // Whether it has ended, and by which signal.
    bool Ended(int& signal) {
        if (!ended_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
        }
        signal = signal_;
        return ended_;
    }
    bool AwaitEnd(int& signal) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Ended(signal) && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ended_;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int signal_ = 0;
};

// The stand-in update interface of one test: a copy of the recorder under a name of that
// test's own, in its own temporary directory, so that these tests, which kill processes,
// can only ever match the processes they started themselves.
fs::path OwnUpdateInterface(const fs::path& directory) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test->name();
    std::replace(name.begin(), name.end(), '/', '-');  // a row's name is CASE/ROW
    return directory / ("vlto_update_ui-" + name + ".exe");
}

TEST_F(PosixPlatformTest, TerminateKillsTheProcessRunningTheProgram) {
    const fs::path ui = OwnUpdateInterface(At("app"));
    RunningProgram running(ui);
    ASSERT_GT(running.pid(), 0);
    EXPECT_EQ(TerminateUpdateInterface(ui, L"Velto_Update"), 0);
    int signal = 0;
    ASSERT_TRUE(running.AwaitEnd(signal));
    EXPECT_EQ(signal, SIGKILL);
}

// A process that was left alone ends by the SIGTERM the test sends it; one that was also
// sent SIGKILL ends by that, whichever signal came first.
void ExpectUntouched(RunningProgram& program) {
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    int signal = 0;
    ASSERT_TRUE(program.AwaitEnd(signal));
    EXPECT_EQ(signal, SIGTERM);
}

TEST_F(PosixPlatformTest, TerminateKillsOnlyTheFirstOfTwo) {
    const fs::path ui = OwnUpdateInterface(At("app"));
    RunningProgram first(ui);
    RunningProgram second(ui);
    ASSERT_GT(first.pid(), 0);
    ASSERT_GT(second.pid(), 0);
    EXPECT_EQ(TerminateUpdateInterface(ui, L"Velto_Update"), 0);

    RunningProgram* survivor = nullptr;
    int signal = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (survivor == nullptr && std::chrono::steady_clock::now() < giveUp) {
        if (first.Ended(signal)) survivor = &second;
        else if (second.Ended(signal)) survivor = &first;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(survivor, nullptr) << "neither process was killed";
    EXPECT_EQ(signal, SIGKILL);
    ExpectUntouched(*survivor);
}

// Another program than the update interface, running while the interface's name is
// terminated. A row's `arrange` puts it in place, and whatever stands at the interface's
// name, and gives the file it runs; or leaves `skip` saying why the row cannot run here.
struct Arrangement {
    fs::path dir;
    fs::path ui;
    std::vector<std::unique_ptr<test::MountedTmpfs>> mounts;  // kept until the row ends
    std::string skip;
};

struct OtherProgram {
    const char* name;
    std::function<fs::path(Arrangement&)> arrange;
};

VLTO_PRINTS_ITS_NAME(OtherProgram)

class TerminateOtherProgramTest : public PosixPlatformTest,
                                  public ::testing::WithParamInterface<OtherProgram> {};

TEST_P(TerminateOtherProgramTest, LeavesItAlone) {
    Arrangement arranged{dir_.path(), OwnUpdateInterface(At("app")), {}, {}};
    const fs::path other = GetParam().arrange(arranged);
    if (!arranged.skip.empty()) GTEST_SKIP() << arranged.skip;
    ASSERT_FALSE(HasFailure());
    RunningProgram running(other);
    ASSERT_GT(running.pid(), 0);
    EXPECT_EQ(TerminateUpdateInterface(arranged.ui, L"Velto_Update"), 0);
    EXPECT_EQ(TerminateUpdateInterface(At("app") / "missing.exe", L"Velto_Update"), 0);
    ExpectUntouched(running);
}

const OtherProgram kOtherPrograms[] = {
    // Same name and same bytes, another file: not the application's update interface.
    {"ALookAlike",
     [](Arrangement& a) {
         InstallRecorder(a.ui);
         return OwnUpdateInterface(a.dir / "elsewhere");
     }},
    {"TheProgramALinkAtTheNameLeadsTo",
     [](Arrangement& a) {
         const fs::path elsewhere = OwnUpdateInterface(a.dir / "elsewhere");
         InstallRecorder(elsewhere);
         fs::create_directories(a.ui.parent_path());
         fs::create_symlink(elsewhere, a.ui);
         return elsewhere;
     }},
    // A file is its device and its inode number: a program on another file system whose
    // file has the same inode number as the update interface is another program. Two new
    // tmpfs number their files alike, so the first file made in each has the same number.
    {"AProgramWithTheSameInodeOnAnotherFileSystem",
     [](Arrangement& a) {
         const fs::path other = OwnUpdateInterface(a.dir / "other");
         for (const fs::path& directory : {a.ui.parent_path(), other.parent_path()}) {
             a.mounts.push_back(std::make_unique<test::MountedTmpfs>(directory, "size=16m"));
             if (!a.mounts.back()->mounted()) {
                 a.skip = "cannot mount a tmpfs here: " + a.mounts.back()->why();
                 return fs::path();
             }
         }
         // Written byte by byte: Boost's copy cannot cross into another file system.
         for (const fs::path& program : {a.ui, other}) {
             WriteFile(program, ReadFile(fs::path(VLTO_FIXTURE_BIN_DIR) / "fixture_recorder"));
             EXPECT_EQ(::chmod(program.c_str(), 0755), 0);
         }
         struct stat uiStatus {};
         struct stat otherStatus {};
         EXPECT_EQ(::stat(a.ui.c_str(), &uiStatus), 0);
         EXPECT_EQ(::stat(other.c_str(), &otherStatus), 0);
         EXPECT_NE(uiStatus.st_dev, otherStatus.st_dev);
         if (uiStatus.st_ino != otherStatus.st_ino)
             a.skip = "this tmpfs does not number the files of each mount alike";
         return other;
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, TerminateOtherProgramTest, ::testing::ValuesIn(kOtherPrograms),
                         test::CaseName());

// ---------------------------------------------------------------------------------------
// Names written under the confinement root

// The confinement is the process's own; each case sets its root and clears it after.
class ConfinedWrites : public PosixPlatformTest {
protected:
    void SetUp() override {
        PosixPlatformTest::SetUp();
        fs::create_directories(At("root"));
        fs::create_directories(At("outside"));
        WriteFile(At("outside") / "kept", "outside");
        ConfineWritesTo(At("root"));
    }
    void TearDown() override { EndWriteConfinement(); }
};

TEST_F(ConfinedWrites, EveryWritingCallFollowsOnlyLinksThatStayInside) {
    fs::create_directories(At("root") / "real" / "deeper");
    // Links that stay inside, absolute and relative, are followed.
    fs::create_directory_symlink(At("root") / "real", At("root") / "absolute");
    fs::create_directory_symlink("real/deeper/..", At("root") / "relative");
    // Links that lead out, however they are written, are not.
    fs::create_directory_symlink(At("outside"), At("root") / "out");
    fs::create_directory_symlink("../outside", At("root") / "up");
    fs::create_directory_symlink("real/../../outside", At("root") / "through");
    // A sibling whose name begins with the root's is no part of it.
    fs::create_directories(At("root-x"));
    fs::create_directory_symlink(At("root-x"), At("root") / "sibling");
    fs::create_directory_symlink("loop", At("root") / "loop");
    WriteFile(At("outside") / "victim", "outside");
    WriteFile(At("root") / "source", "new");

    for (const char* way : {"absolute", "relative"}) {
        SCOPED_TRACE(way);
        const fs::path directory = At("root") / way;
        EXPECT_EQ(WriteNewFile(directory / "written", "new"), 0);
        EXPECT_EQ(Copy(At("root") / "source", directory / "copied"), 0);
        EXPECT_EQ(Replace(directory / "copied", directory / "replaced"), 0);
        EXPECT_EQ(Remove(directory / "written"), 0);
        EXPECT_EQ(MakeDirectories(directory / "made" / "below"), 0);
        bool inside = false;
        EXPECT_EQ(StaysInside(At("root"), directory / "made", inside), 0);
        EXPECT_TRUE(inside);
    }
    EXPECT_EQ(ReadFile(At("root") / "real" / "replaced"), "new");
    EXPECT_TRUE(fs::is_directory(At("root") / "real" / "made" / "below"));

    for (const char* way : {"out", "up", "through", "sibling"}) {
        SCOPED_TRACE(way);
        const fs::path directory = At("root") / way;
        EXPECT_EQ(WriteNewFile(directory / "written", "new"), kLeadsOut);
        EXPECT_EQ(Copy(At("root") / "source", directory / "victim"), kLeadsOut);
        EXPECT_EQ(Replace(At("root") / "source", directory / "victim"), kLeadsOut);
        EXPECT_EQ(Remove(directory / "victim"), kLeadsOut);
        EXPECT_EQ(MakeDirectories(directory / "made"), kLeadsOut);
        EXPECT_EQ(RemoveTree(directory / "made"), kLeadsOut);
        MappedFile mapped;
        EXPECT_EQ(MapNewFile(directory / "victim", 4, mapped), kLeadsOut);
        bool inside = true;
        EXPECT_EQ(StaysInside(At("root"), directory, inside), 0);
        EXPECT_FALSE(inside);
    }
    EXPECT_EQ(WriteNewFile(At("root") / "loop" / "written", "new"), ELOOP);
    EXPECT_EQ(test::SnapshotTree(At("root-x")), "");
    EXPECT_EQ(test::SnapshotTree(At("outside")), "F kept outside\nF victim outside\n");
    EXPECT_EQ(ReadFile(At("root") / "source"), "new");
}

// A file the pass writes is made new by the call: a link of either kind at its name is
// replaced, and the file it led to keeps its bytes.
TEST_F(ConfinedWrites, LinksAtTheNameAreReplacedNotWrittenThrough) {
    WriteFile(At("root") / "source", "new");
    for (const char* name : {"written", "copied"}) {
        for (const bool hard : {false, true}) {
            SCOPED_TRACE(std::string(name) + (hard ? " hard" : " symbolic"));
            const fs::path file = At("root") / name;
            fs::remove(file);
            if (hard) {
                fs::create_hard_link(At("outside") / "kept", file);
            } else {
                fs::create_symlink(At("outside") / "kept", file);
            }
            EXPECT_EQ(std::string(name) == "written" ? WriteNewFile(file, "new")
                                                     : Copy(At("root") / "source", file),
                      0);
            EXPECT_EQ(fs::symlink_status(file).type(), fs::regular_file);
            EXPECT_EQ(ReadFile(file), "new");
            EXPECT_EQ(ReadFile(At("outside") / "kept"), "outside");
        }
    }
    // A directory at the name is not removed.
    fs::create_directories(At("root") / "directory" / "inside");
    EXPECT_EQ(WriteNewFile(At("root") / "directory", "new"), EISDIR);
    EXPECT_EQ(Copy(At("root") / "source", At("root") / "directory"), EISDIR);
    EXPECT_TRUE(fs::is_directory(At("root") / "directory" / "inside"));
}

// A directory written into is kept open and judged once per phase: swapped for a link
// leading out after that, it is met by the first write of the next phase, and nothing is
// written outside in either.
TEST_F(ConfinedWrites, ADirectorySwappedForALinkIsMetInTheNextPhase) {
    fs::create_directories(At("root") / "dir");
    JudgeKeptDirectoriesAgain();
    ASSERT_EQ(WriteNewFile(At("root") / "dir" / "first", "1"), 0);
    fs::rename(At("root") / "dir", At("root") / "moved");
    fs::create_directory_symlink(At("outside"), At("root") / "dir");
    // Within the phase the write goes into the directory that was judged, wherever it
    // now stands inside the root.
    EXPECT_EQ(WriteNewFile(At("root") / "dir" / "second", "2"), 0);
    JudgeKeptDirectoriesAgain();
    EXPECT_EQ(WriteNewFile(At("root") / "dir" / "third", "3"), kLeadsOut);
    EXPECT_EQ(test::SnapshotTree(At("outside")), "F kept outside\n");
    EXPECT_EQ(test::SnapshotTree(At("root") / "moved"), "F first 1\nF second 2\n");
}

TEST_F(ConfinedWrites, InputFileNeverFollowsALinkAtTheName) {
    fs::create_symlink(At("outside") / "kept", At("root") / "index");
    InputFile input;
    EXPECT_EQ(input.Open(At("root") / "index"), ELOOP);
}

// ---------------------------------------------------------------------------------------
// Status queries and trees

TEST_F(ConfinedWrites, QueryFileSeesTheNameOrWhatItLeadsTo) {
    WriteFile(At("root") / "file", "12345");
    fs::create_symlink(At("root") / "file", At("root") / "link");
    fs::create_symlink(At("root") / "missing", At("root") / "dangling");
    WriteFile(At("root") / "plain", "x");
    const struct {
        const char* name;
        Links links;
        FileType type;
        std::uint64_t size;
    } cases[] = {
        {"file", Links::kNotFollowed, FileType::kRegular, 5},
        {"link", Links::kNotFollowed, FileType::kSymlink, 0},
        {"link", Links::kFollowed, FileType::kRegular, 5},
        {"dangling", Links::kNotFollowed, FileType::kSymlink, 0},
        {"dangling", Links::kFollowed, FileType::kNone, 0},
        {"missing", Links::kFollowed, FileType::kNone, 0},
        {"plain/below", Links::kFollowed, FileType::kNone, 0},
        {".", Links::kFollowed, FileType::kDirectory, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileStatus status;
        EXPECT_EQ(QueryFile(At("root") / c.name, c.links, status), 0);
        EXPECT_EQ(status.type, c.type);
        EXPECT_EQ(status.size, c.size);
    }
}

TEST_F(ConfinedWrites, RemoveTreeFollowsNoLink) {
    const fs::path tree = At("root") / "update";
    WriteFile(tree / "a" / "b" / "file", "x");
    fs::create_directory_symlink(At("outside"), tree / "a" / "escape");
    fs::create_symlink(At("outside") / "kept", tree / "link-to-file");
    EXPECT_EQ(RemoveTree(tree), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(test::SnapshotTree(At("outside")), "F kept outside\n");

    // A link or a file at the name itself stays, and a missing name is no failure.
    fs::create_directory_symlink(At("outside"), tree);
    EXPECT_EQ(RemoveTree(tree), 0);
    EXPECT_TRUE(fs::is_symlink(tree));
    fs::remove(tree);
    WriteFile(tree, "a file");
    EXPECT_EQ(RemoveTree(tree), 0);
    EXPECT_EQ(ReadFile(tree), "a file");
    EXPECT_EQ(RemoveTree(At("root") / "missing"), 0);
    EXPECT_EQ(test::SnapshotTree(At("outside")), "F kept outside\n");
}

// A subdirectory swapped for a link to another tree while the removal walks: the walk
// opens each directory from the one that holds it without following links, so at most
// the link goes, never the other tree. Each round races one swap against one removal.
TEST_F(ConfinedWrites, RemoveTreeRacingASwapNeverRemovesAnotherTree) {
    const fs::path tree = At("root") / "update";
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 20; ++i) WriteFile(At("outside") / "many" / std::to_string(i), "keep");
        for (int i = 0; i < 20; ++i) WriteFile(tree / "sub" / std::to_string(i), "staged");
        std::atomic<bool> go{false};
        std::thread swapper([&] {
            while (!go) {
            }
            boost::system::error_code error;
            fs::rename(tree / "sub", At("root") / "moved", error);
            if (!error) fs::create_directory_symlink(At("outside") / "many", tree / "sub", error);
        });
        go = true;
        // Whatever the race leaves the walk unable to remove is beside the point: only
        // what happens to the other tree is.
        (void)RemoveTree(tree);
        swapper.join();
        std::vector<NativeString> names;
        ASSERT_EQ(ListDirectory(At("outside") / "many", names), 0);
        ASSERT_EQ(names.size(), 20u) << "round " << round << ": the other tree lost files";
        fs::remove_all(tree);
        fs::remove_all(At("root") / "moved");
    }
}

// ---------------------------------------------------------------------------------------
// The lock

TEST_F(ConfinedWrites, TheLockIsTakenOnlyOnAFileOfItsOwn) {
    const fs::path lock = At("root") / "update_lock";
    {
        SCOPED_TRACE("symbolic link");
        fs::create_symlink(At("outside") / "kept", lock);
        ExclusiveLock taken;
        EXPECT_EQ(taken.Acquire(lock), 0);
        EXPECT_EQ(fs::symlink_status(lock).type(), fs::regular_file);
        // The file the link led to is not locked.
        const int other = ::open((At("outside") / "kept").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
        ExclusiveLock second;
        EXPECT_EQ(second.Acquire(lock), kHeldElsewhere);
    }
    {
        SCOPED_TRACE("hard link");
        fs::remove(lock);
        fs::create_hard_link(At("outside") / "kept", lock);
        ExclusiveLock taken;
        EXPECT_EQ(taken.Acquire(lock), 0);
        EXPECT_FALSE(fs::equivalent(lock, At("outside") / "kept"));
        EXPECT_EQ(fs::hard_link_count(At("outside") / "kept"), 1u);
        EXPECT_EQ(static_cast<int>(fs::status(lock).permissions()) & 077, 0);
    }
    EXPECT_EQ(ReadFile(At("outside") / "kept"), "outside");
    {
        // Nobody's lock: it is renamed away beside the lock's name, and the lock is made.
        SCOPED_TRACE("directory");
        fs::remove(lock);
        fs::create_directories(lock / "inside");
        ExclusiveLock taken;
        EXPECT_EQ(taken.Acquire(lock), 0);
        EXPECT_EQ(fs::symlink_status(lock).type(), fs::regular_file);
        EXPECT_TRUE(fs::is_directory(At("root") / "update_lock.refused" / "inside"));
        ExclusiveLock second;
        EXPECT_EQ(second.Acquire(lock), kHeldElsewhere);
    }
}

// A link at a program's name that leads out of its directory is not that program.
TEST_F(PosixPlatformTest, StartProgramRefusesALinkLeadingOutOfItsDirectory) {
    InstallRecorder(At("elsewhere") / "program");
    fs::create_directories(At("app"));
    fs::create_symlink(At("elsewhere") / "program", At("app") / "out");
    EXPECT_EQ(Start(At("app") / "out"), kLeadsOut);
    InstallRecorder(At("app") / "bin" / "program");
    fs::create_symlink(At("app") / "bin" / "program", At("app") / "in");
    EXPECT_EQ(Start(At("app") / "in", "inside"), 0);
    EXPECT_EQ(WaitForStarts(At("app") / "bin" / "program", 1), Starts{{"inside"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(At("elsewhere") / "program.log"));
}

}  // namespace
}  // namespace vlto::platform

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], vlto::platform::kReplaceChild) == 0) {
        vlto::platform::InitializePaths();
        if (const int replaced = vlto::platform::Replace(argv[2], argv[3])) return replaced;
        return vlto::platform::FlushDirectory(boost::filesystem::path(argv[3]).parent_path());
    }
    if (argc == 4 && std::strcmp(argv[1], vlto::platform::kDownloadChild) == 0) {
        vlto::platform::InitializePaths();
        return vlto::platform::Download(argv[2], argv[3]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
