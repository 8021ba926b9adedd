// The updater as its users meet it: the built program, copied into a real application
// directory beside stand-ins for the main program and the update interface, started as a
// child process, downloading from a real HTTP server on loopback.
//
// Both stand-ins record every start and then stay running until they are killed. A
// program started by mistake is therefore still running when the updater has exited
// (posix_spawn returns only once the child runs), so every run can check exactly which
// programs were started. Whatever is left running is killed when the test ends.
#include "manifest_writer.hpp"
#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/named_cases.hpp"
#include "support/recorder.hpp"
#include "support/signing_key.hpp"
#include "support/system_tools.hpp"
#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = boost::filesystem;
using vlto::test::Chattr;
using vlto::test::HttpServer;
using vlto::test::InstallRecorder;
using vlto::test::ProcessOptions;
using vlto::test::ProcessResult;
using vlto::test::ReadFile;
using vlto::test::RunProcess;
using vlto::test::SigningKey;
using vlto::test::SnapshotTree;
using vlto::test::Starts;
using vlto::test::StartsOf;
using vlto::test::StraceUnavailable;
using vlto::test::TempDirectory;
using vlto::test::WaitForStarts;
using vlto::test::WriteFile;

const char kUpdaterName[] = "vlto_updater";
const char kMainProgramName[] = "Ostrivan.exe";
const char kUpdateInterfaceName[] = "vlto_update_ui.exe";
// "当前路径是" in code page 936: the trace line's message before the directory.
const char kTraceMessage[] = "\xB5\xB1\xC7\xB0\xC2\xB7\xBE\xB6\xCA\xC7";

// ---------------------------------------------------------------------------------------
// Processes

// The executable a process runs, as the kernel names it; empty when it cannot be read
// (the process is gone, a zombie, or another user's).
std::string ExecutableOf(pid_t pid) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

struct RunningProgram {
    pid_t pid;
    std::string executable;
};

// Every live process whose executable lies under `directory` (a canonical path).
std::vector<RunningProgram> ProgramsRunningUnder(const fs::path& directory) {
    const std::string prefix = directory.string() + "/";
    std::vector<RunningProgram> found;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return found;
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string executable = ExecutableOf(static_cast<pid_t>(pid));
        if (executable.compare(0, prefix.size(), prefix) == 0)
            found.push_back({static_cast<pid_t>(pid), executable});
    }
    closedir(processes);
    return found;
}

// ---------------------------------------------------------------------------------------
// The trace line
//
// On Linux the trace line goes to syslog. This machine may have no syslog daemon, so the
// updater is run under strace, which pretends that the connection to /dev/log and the
// first send succeed and shows what was sent. Where strace cannot run (no ptrace in a
// container, say) the trace is not checked.

// Decodes the "\xHH" bytes of the first quoted string in a line of `strace -xx`.
std::string FirstQuotedBytes(const std::string& line) {
    std::string bytes;
    std::size_t at = line.find('"');
    if (at == std::string::npos) return bytes;
    for (++at; at + 3 < line.size() && line.compare(at, 2, "\\x") == 0; at += 4)
        bytes += static_cast<char>(std::stoi(line.substr(at + 2, 2), nullptr, 16));
    return bytes;
}

// What a traced run tried to log: the message of every syslog record, without the
// record's "<priority>date name: " header.
struct TraceRecords {
    int logConnections = 0;
    std::vector<std::string> messages;
};

TraceRecords ReadTrace(const fs::path& straceOutput) {
    TraceRecords records;
    std::set<std::string> logSockets;
    std::istringstream lines(fs::exists(straceOutput) ? ReadFile(straceOutput) : "");
    for (std::string line; std::getline(lines, line);) {
        // Lines look like: connect(3, {sa_family=AF_UNIX, sun_path="\x2f..."}, 110) = 0
        const std::size_t open = line.find('(');
        const std::size_t comma = line.find(',');
        if (open == std::string::npos || comma == std::string::npos || comma < open) continue;
        const std::string call = line.substr(0, open);
        const std::string fd = line.substr(open + 1, comma - open - 1);
        if (call == "connect" && FirstQuotedBytes(line) == "/dev/log") {
            ++records.logConnections;
            logSockets.insert(fd);
        } else if (call == "sendto" && logSockets.count(fd) != 0) {
            const std::string record = FirstQuotedBytes(line);
            const std::size_t header = record.find(": ");
            records.messages.push_back(header == std::string::npos ? record
                                                                   : record.substr(header + 2));
        }
    }
    return records;
}

// ---------------------------------------------------------------------------------------
// An installed application

// An application directory in a temporary folder as the installer leaves it: the updater,
// the two stand-in programs and the key that signs releases; beside it a release folder
// served over HTTP and a working directory of its own for the updater's runs.
class Installation {
public:
    explicit Installation(const std::string& relativeAppDirectory = "app")
        : temp_("vlto-launcher"),
          root_(fs::canonical(temp_.path())),
          app_(root_ / relativeAppDirectory),
          release_(root_ / "release"),
          workingDirectory_(root_ / "cwd"),
          key_(root_ / "keys") {
        fs::create_directories(app_);
        fs::create_directories(release_);
        fs::create_directories(workingDirectory_);
        fs::copy_file(key_.publicKeyFile(), app_ / "update_key.pub");
        fs::copy_file(VLTO_UPDATER_EXE, updater());
        InstallStandIn(mainProgram());
        InstallStandIn(updateInterface());
    }

    // Nothing a test started, directly or through the updater, outlives it.
    ~Installation() {
        for (const RunningProgram& program : ProgramsRunningUnder(root_))
            kill(program.pid, SIGKILL);
        for (pid_t child : children_) waitpid(child, nullptr, 0);
    }

    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const fs::path& root() const { return root_; }
    const fs::path& app() const { return app_; }
    const fs::path& workingDirectory() const { return workingDirectory_; }
    fs::path updater() const { return app_ / kUpdaterName; }
    fs::path mainProgram() const { return app_ / kMainProgramName; }
    fs::path updateInterface() const { return app_ / kUpdateInterfaceName; }
    fs::path manifest() const { return app_ / "update_self"; }
    fs::path staging() const { return app_ / "update"; }
    fs::path backup() const { return app_ / "update_backup"; }

    HttpServer& server() {
        if (!server_) server_ = std::make_unique<HttpServer>(release_);
        return *server_;
    }

    // A copy of the recording program at `program`, made to stay running once started.
    void InstallStandIn(const fs::path& program) const {
        InstallRecorder(program);
        WriteFile(program.string() + ".stay", "");
    }

    void Install(const std::string& entry, const std::string& content) const {
        WriteFile(app_ / entry, content);
    }
    std::string Installed(const std::string& entry) const { return ReadFile(app_ / entry); }

    // Puts a release of `entry` on the server, signed.
    void Publish(const std::string& entry, const std::string& content) {
        const fs::path file = release_ / entry;
        WriteFile(file, content);
        key_.SignRelease(release_);
    }

    // Writes update_self naming the server's release folder and `entries`.
    void WriteManifest(const std::vector<std::wstring>& entries) {
        std::vector<std::u16string> strings{vlto::manifest::Utf16FromWide(server().WideUrl())};
        for (const std::wstring& entry : entries)
            strings.push_back(vlto::manifest::Utf16FromWide(entry));
        WriteFile(manifest(), vlto::manifest::ManifestBytes(strings));
    }

    // Starts a stand-in directly, as a user would have, and returns once it has recorded
    // the start, so its executable can be seen by then.
    pid_t StartStandIn(const fs::path& program) {
        const std::size_t before = StartsOf(program).size();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        // The default action for SIGTERM, whatever this process inherited, so that
        // EndWithSigterm can end it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t terminate;
        sigemptyset(&terminate);
        sigaddset(&terminate, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &terminate);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        const std::string path = program.string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--by-the-test"),
                        nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << path;
            return -1;
        }
        children_.push_back(pid);
        startedByTest_.insert(pid);
        EXPECT_EQ(WaitForStarts(program, before + 1).size(), before + 1) << path << " did not start";
        return pid;
    }

    // Ends a stand-in this test started and tells which signal ended it. A process the
    // updater already sent SIGKILL is dying from that signal, whatever comes after, so
    // SIGKILL here means the updater killed it and SIGTERM means it was left alone.
    int EndWithSigterm(pid_t pid) {
        kill(pid, SIGTERM);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return 0;
        children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    // The executables of the processes that run from this installation's folder and that
    // the test did not start itself: the programs the updater started.
    std::multiset<std::string> StartedByUpdater() const {
        std::multiset<std::string> started;
        for (const RunningProgram& program : ProgramsRunningUnder(root_))
            if (startedByTest_.count(program.pid) == 0) started.insert(program.executable);
        return started;
    }

private:
    TempDirectory temp_;
    fs::path root_;
    fs::path app_;
    fs::path release_;
    fs::path workingDirectory_;
    SigningKey key_;
    std::unique_ptr<HttpServer> server_;
    std::vector<pid_t> children_;
    std::set<pid_t> startedByTest_;
};

// ---------------------------------------------------------------------------------------
// Running the updater

struct Launch {
    std::vector<std::string> arguments;   // after the program's own name
    // The directory the one trace line must name; none when no trace line may be written.
    std::optional<std::string> traceDirectory;
    // Started by its bare file name from the application directory, found through PATH;
    // otherwise by its full path from a working directory of its own.
    bool byBareName = false;
    // Directories searched before the application directory in PATH.
    std::string pathBeforeApp;
    // Added to the test's own environment.
    std::map<std::string, std::string> environment;
};

std::string Printable(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) text += "[" + argument + "]";
    return text;
}

// Runs the installed updater and checks what holds for every run: it ends by itself with
// exit code 0, writes nothing to stdout or stderr, and sends exactly the trace line it
// should (when strace can show it).
void RunUpdater(Installation& installation, const Launch& launch) {
    SCOPED_TRACE("updater arguments " + Printable(launch.arguments));
    ProcessOptions options;
    std::vector<std::string> argv;
    const fs::path straceOutput = installation.root() / "updater.strace";
    const bool traced = StraceUnavailable().empty();
    if (traced) {
        fs::remove(straceOutput);
        argv = {"strace", "-o", straceOutput.string(), "-xx", "-s", "4096",
                "-e", "trace=connect,sendto",
                "-e", "inject=connect:retval=0:when=1",
                "-e", "inject=sendto:retval=1:when=1"};
    }
    if (launch.byBareName) {
        argv.push_back(kUpdaterName);
        options.workingDirectory = installation.app().string();
        std::string path = installation.app().string();
        if (!launch.pathBeforeApp.empty()) path = launch.pathBeforeApp + ":" + path;
        if (const char* inherited = std::getenv("PATH")) path += std::string(":") + inherited;
        options.environment["PATH"] = path;
    } else {
        argv.push_back(installation.updater().string());
        options.workingDirectory = installation.workingDirectory().string();
    }
    argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
    for (const auto& [name, value] : launch.environment) options.environment[name] = value;

    const ProcessResult result = RunProcess(argv, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    // Without strace the trace line goes unseen; TheTraceLineIsSentOnlyWhenAnUpdateIsAsked
    // reports that as skipped.
    if (!traced) return;
    const TraceRecords trace = ReadTrace(straceOutput);
    if (!launch.traceDirectory) {
        EXPECT_EQ(trace.logConnections, 0);
        EXPECT_EQ(trace.messages, std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(trace.messages.size(), 1u);
    const std::string& message = trace.messages.front();
    const std::string expectedStart = kTraceMessage + *launch.traceDirectory + "(main.cpp, Line:";
    EXPECT_EQ(message.substr(0, expectedStart.size()), expectedStart);
    EXPECT_TRUE(std::regex_match(message.substr(std::min(expectedStart.size(), message.size())),
                                 std::regex("[1-9][0-9]*\\)\\.\n")))
        << message;
}

// Checks that the updater started exactly `program` and nothing else, and returns the
// arguments of that start.
std::vector<std::string> OnlyStart(Installation& installation, const fs::path& program) {
    const Starts starts = WaitForStarts(program, 1);
    EXPECT_EQ(starts.size(), 1u) << program.string();
    EXPECT_EQ(installation.StartedByUpdater(), std::multiset<std::string>{program.string()});
    return starts.empty() ? std::vector<std::string>{"(not started)"} : starts.front();
}

std::vector<std::string> UpdateInterfaceArguments(const std::string& argument) {
    return {"-i", "2014071600+" + argument};
}

// ---------------------------------------------------------------------------------------
// Arguments that do not ask for an update

struct IgnoredCase {
    const char* name;
    std::vector<std::string> arguments;
};

VLTO_PRINTS_ITS_NAME(IgnoredCase)

class IgnoredArgumentTest : public ::testing::TestWithParam<IgnoredCase> {};

// Everything a run could touch is in place: a manifest whose files are on the server, a
// staging directory and a running update interface. None of it may change.
TEST_P(IgnoredArgumentTest, NothingHappensAtAll) {
    Installation installation;
    installation.Install("lib.dll", "old lib");
    installation.Publish("lib.dll", "new lib");
    installation.WriteManifest({L"lib.dll"});
    WriteFile(installation.staging() / "partial.bin", "half a download");
    const pid_t updateInterface = installation.StartStandIn(installation.updateInterface());
    const std::string before = SnapshotTree(installation.app());

    RunUpdater(installation, {GetParam().arguments, std::nullopt});

    EXPECT_TRUE(installation.StartedByUpdater().empty());
    EXPECT_EQ(SnapshotTree(installation.app()), before);
    EXPECT_TRUE(installation.server().Requests().empty());
    EXPECT_EQ(installation.EndWithSigterm(updateInterface), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, IgnoredArgumentTest,
    ::testing::Values(IgnoredCase{"NoArgument", {}},
                      IgnoredCase{"OtherOption", {"-x"}},
                      IgnoredCase{"LoneHyphen", {"-"}},
                      IgnoredCase{"UWithoutHyphen", {"u"}},
                      IgnoredCase{"UpperCase", {"-U"}},
                      IgnoredCase{"EmptyArgument", {""}},
                      IgnoredCase{"Reversed", {"u-"}},
                      IgnoredCase{"UpdateOnlyAsSecondArgument", {"-x", "-u"}}),
    vlto::test::CaseName());

// The trace line on its own. Every run above checks it too, when strace can show it.
TEST(LauncherTest, TheTraceLineIsSentOnlyWhenAnUpdateIsAsked) {
    if (const std::string why = StraceUnavailable(); !why.empty())
        GTEST_SKIP() << why << ", so the trace line the updater sends to syslog cannot be seen";
    Installation installation;
    installation.WriteManifest({});
    RunUpdater(installation, {{"-u"}, installation.app().string()});
    RunUpdater(installation, {{"-x"}, std::nullopt});
}

// ---------------------------------------------------------------------------------------
// A completed pass

TEST(LauncherTest, CompletedPassReplacesFilesAndStartsTheMainProgram) {
    Installation installation;
    installation.Install("lib.dll", "old lib");
    installation.Install("data/readme.txt", "old readme");
    installation.Publish("lib.dll", "new lib");
    installation.Publish("data/readme.txt", "new readme");
    installation.WriteManifest({L"lib.dll", L"data\\readme.txt"});
    // Left over from an earlier pass that was cut short.
    WriteFile(installation.staging() / "stale" / "old.bin", "stale");

    RunUpdater(installation, {{"-u"}, installation.app().string()});

    EXPECT_EQ(installation.Installed("lib.dll"), "new lib");
    EXPECT_EQ(installation.Installed("data/readme.txt"), "new readme");
    EXPECT_EQ(ReadFile(installation.backup() / "lib.dll"), "old lib");
    EXPECT_EQ(ReadFile(installation.backup() / "data" / "readme.txt"), "old readme");
    EXPECT_FALSE(fs::exists(installation.manifest()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(installation.staging())));
    EXPECT_EQ(OnlyStart(installation, installation.mainProgram()), std::vector<std::string>{});
}

// What stands at the staging directory's name when a pass completes. The manifest lists
// no files, so only the launcher's own removal can change anything there.
struct StagingCase {
    const char* name;
    void (*prepare)(const Installation&);
    void (*check)(const Installation&);
};

VLTO_PRINTS_ITS_NAME(StagingCase)

fs::path Outside(const Installation& installation) { return installation.root() / "outside"; }

void PrepareOutsideFolder(const Installation& installation) {
    WriteFile(Outside(installation) / "keep.txt", "keep me");
}

void ExpectOutsideFolderIntact(const Installation& installation) {
    EXPECT_EQ(ReadFile(Outside(installation) / "keep.txt"), "keep me");
}

const StagingCase kStagingCases[] = {
    {"NoStagingDirectory", [](const Installation&) {},
     [](const Installation& installation) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(installation.staging())));
     }},
    {"PlainFileStays",
     [](const Installation& installation) {
         WriteFile(installation.staging(), "a file, not a directory");
     },
     [](const Installation& installation) {
         EXPECT_EQ(ReadFile(installation.staging()), "a file, not a directory");
     }},
    {"SymbolicLinkToDirectoryStays",
     [](const Installation& installation) {
         PrepareOutsideFolder(installation);
         fs::create_directory_symlink(Outside(installation), installation.staging());
     },
     [](const Installation& installation) {
         ASSERT_TRUE(fs::is_symlink(installation.staging()));
         EXPECT_EQ(fs::read_symlink(installation.staging()), Outside(installation));
         ExpectOutsideFolderIntact(installation);
     }},
    {"LinkInsideIsRemovedNotFollowed",
     [](const Installation& installation) {
         PrepareOutsideFolder(installation);
         WriteFile(installation.staging() / "a.bin", "staged");
         fs::create_directory_symlink(Outside(installation), installation.staging() / "escape");
     },
     [](const Installation& installation) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(installation.staging())));
         ExpectOutsideFolderIntact(installation);
     }},
};

class StagingNameTest : public ::testing::TestWithParam<StagingCase> {};

TEST_P(StagingNameTest, CompletedPassStartsTheMainProgram) {
    Installation installation;
    installation.WriteManifest({});
    GetParam().prepare(installation);

    RunUpdater(installation, {{"-u"}, installation.app().string()});

    EXPECT_FALSE(fs::exists(installation.manifest()));
    GetParam().check(installation);
    EXPECT_EQ(OnlyStart(installation, installation.mainProgram()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, StagingNameTest, ::testing::ValuesIn(kStagingCases), vlto::test::CaseName());

// ---------------------------------------------------------------------------------------
// A pass that does not complete: the update interface takes over with the argument

struct ForwardingCase {
    const char* name;
    std::vector<std::string> arguments;
    // What the update interface receives from the line
    // "<path>" -i 2014071600+<first argument>, split as CommandLineToArgvW splits it.
    std::vector<std::string> received;
};

VLTO_PRINTS_ITS_NAME(ForwardingCase)

class ArgumentForwardingTest : public ::testing::TestWithParam<ForwardingCase> {};

TEST_P(ArgumentForwardingTest, WithoutManifestTheUpdateInterfaceGetsTheArgument) {
    Installation installation;
    WriteFile(installation.staging() / "partial.bin", "half a download");
    const std::string staged = SnapshotTree(installation.staging());

    RunUpdater(installation, {GetParam().arguments, installation.app().string()});

    EXPECT_EQ(OnlyStart(installation, installation.updateInterface()), GetParam().received);
    EXPECT_EQ(SnapshotTree(installation.staging()), staged);
    EXPECT_FALSE(fs::exists(installation.manifest()));
    EXPECT_FALSE(fs::exists(installation.backup()));
    // Had a shell read the line, these names would now exist.
    for (const fs::path& directory : {installation.workingDirectory(), installation.app()})
        for (const char* name : {"injected", "injected2", "injected3", "out"})
            EXPECT_FALSE(fs::exists(directory / name)) << (directory / name).string();
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, ArgumentForwardingTest,
    ::testing::Values(
        ForwardingCase{"DashU", {"-u"}, {"-i", "2014071600+-u"}},
        ForwardingCase{"AnythingMayFollow", {"-uabc"}, {"-i", "2014071600+-uabc"}},
        ForwardingCase{"LaterArgumentsIgnored", {"-u", "x"}, {"-i", "2014071600+-u"}},
        ForwardingCase{"ManyLaterArguments", {"-u", "x y", "\"z"}, {"-i", "2014071600+-u"}},
        ForwardingCase{"SpacesSplit", {"-u a b"}, {"-i", "2014071600+-u", "a", "b"}},
        ForwardingCase{"RunOfSpaces", {"-u   a"}, {"-i", "2014071600+-u", "a"}},
        ForwardingCase{"TabSplits", {"-u\tb"}, {"-i", "2014071600+-u", "b"}},
        ForwardingCase{"QuotedSectionKeepsSpace", {"-u\"a b\"c"}, {"-i", "2014071600+-ua bc"}},
        ForwardingCase{"UnclosedQuoteRunsToTheEnd", {"-u\"x y"}, {"-i", "2014071600+-ux y"}},
        ForwardingCase{"EscapedQuoteIsLiteral", {"-u\\\"x"}, {"-i", "2014071600+-u\"x"}},
        ForwardingCase{"EvenBackslashesBeforeQuote", {"-u\\\\\"a b\""},
                       {"-i", "2014071600+-u\\a b"}},
        ForwardingCase{"BackslashesElsewhereAreLiteral", {"-u\\\\a\\b\\"},
                       {"-i", "2014071600+-u\\\\a\\b\\"}},
        ForwardingCase{"NonAsciiBytesPassThrough", {"-u\xC3\xA9\xE5\xAE\xA2"},
                       {"-i", "2014071600+-u\xC3\xA9\xE5\xAE\xA2"}},
        ForwardingCase{"ShellTextIsData",
                       {"-u;touch injected $(touch injected2) `touch injected3` >out"},
                       {"-i", "2014071600+-u;touch", "injected", "$(touch", "injected2)",
                        "`touch", "injected3`", ">out"}}),
    vlto::test::CaseName());

struct UnreadableCase {
    const char* name;
    std::string manifest;
};

VLTO_PRINTS_ITS_NAME(UnreadableCase)

class UnreadableManifestTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableManifestTest, UpdateInterfaceStartsAndNothingIsTouched) {
    Installation installation;
    installation.Install("lib.dll", "old lib");
    installation.Publish("lib.dll", "new lib");
    WriteFile(installation.manifest(), GetParam().manifest);
    WriteFile(installation.staging() / "partial.bin", "half a download");
    const std::string staged = SnapshotTree(installation.staging());

    RunUpdater(installation, {{"-uabc"}, installation.app().string()});

    EXPECT_EQ(OnlyStart(installation, installation.updateInterface()),
              UpdateInterfaceArguments("-uabc"));
    EXPECT_EQ(ReadFile(installation.manifest()), GetParam().manifest);
    EXPECT_EQ(SnapshotTree(installation.staging()), staged);
    EXPECT_EQ(installation.Installed("lib.dll"), "old lib");
    EXPECT_FALSE(fs::exists(installation.backup()));
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, UnreadableManifestTest,
    ::testing::Values(
        UnreadableCase{"NotAnArchive", "this is not a manifest\r\n"},
        UnreadableCase{"EmptyFile", ""},
        UnreadableCase{"ListWithoutBaseUrl", vlto::manifest::ManifestBytes({})}),
    vlto::test::CaseName());

// ---------------------------------------------------------------------------------------
// Closing the update interface

TEST(LauncherTest, RunningUpdateInterfaceIsKilledAndLookAlikesAreLeftAlone) {
    Installation installation;
    // The same program under other names: another directory's vlto_update_ui.exe and a
    // renamed copy in the application directory. Started first, they come first in /proc.
    const fs::path elsewhere = installation.root() / "elsewhere" / kUpdateInterfaceName;
    const fs::path renamed = installation.app() / "vlto_update_ui_old.exe";
    installation.InstallStandIn(elsewhere);
    installation.InstallStandIn(renamed);
    const pid_t elsewhereRunning = installation.StartStandIn(elsewhere);
    const pid_t renamedRunning = installation.StartStandIn(renamed);
    const pid_t updateInterface = installation.StartStandIn(installation.updateInterface());

    RunUpdater(installation, {{"-u"}, installation.app().string()});

    EXPECT_EQ(installation.EndWithSigterm(updateInterface), SIGKILL);
    EXPECT_EQ(installation.EndWithSigterm(elsewhereRunning), SIGTERM);
    EXPECT_EQ(installation.EndWithSigterm(renamedRunning), SIGTERM);
    // With no manifest the update interface is started again, after the old one is gone.
    const Starts starts = WaitForStarts(installation.updateInterface(), 2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], UpdateInterfaceArguments("-u"));
    EXPECT_EQ(installation.StartedByUpdater(),
              std::multiset<std::string>{installation.updateInterface().string()});
}

TEST(LauncherTest, OnlyOneOfTwoRunningUpdateInterfacesIsKilled) {
    Installation installation;
    installation.WriteManifest({});
    const pid_t first = installation.StartStandIn(installation.updateInterface());
    const pid_t second = installation.StartStandIn(installation.updateInterface());

    RunUpdater(installation, {{"-u"}, installation.app().string()});

    const std::multiset<int> endings{installation.EndWithSigterm(first),
                                     installation.EndWithSigterm(second)};
    EXPECT_EQ(endings, (std::multiset<int>{SIGKILL, SIGTERM}));
    EXPECT_EQ(OnlyStart(installation, installation.mainProgram()), std::vector<std::string>{});
}

// The update interface is matched by the name itself: a link at its name names no update
// interface, so the program it leads to is neither killed nor started.
TEST(LauncherTest, AnUpdateInterfaceNameThatIsALinkLeadingOutIsNeitherKilledNorStarted) {
    Installation installation;
    const fs::path elsewhere = installation.root() / "elsewhere" / "other_program";
    installation.InstallStandIn(elsewhere);
    const pid_t running = installation.StartStandIn(elsewhere);
    fs::remove(installation.updateInterface());
    fs::create_symlink(elsewhere, installation.updateInterface());

    RunUpdater(installation, {{"-u"}, installation.app().string()});

    EXPECT_EQ(installation.EndWithSigterm(running), SIGTERM) << "the linked program was killed";
    EXPECT_EQ(StartsOf(elsewhere).size(), 1u) << "the linked program was started";
    EXPECT_EQ(installation.StartedByUpdater(), std::multiset<std::string>{});
}

// A lock that cannot be taken means no pass at all: the running update interface stays
// open, nothing is fetched or changed, and nothing is started.
TEST(LauncherTest, ALockThatCannotBeTakenLeavesEverythingAsItWas) {
    Installation installation;
    installation.Install("a.txt", "old");
    installation.Publish("a.txt", "new");
    installation.WriteManifest({L"a.txt"});
    // A lock file of the updater's own user that it may not write, and that cannot be
    // replaced either: immutable, which holds for root too. (What another user puts at
    // the name is replaced: local_user_test.)
    const fs::path lock = installation.app() / "update_lock";
    WriteFile(lock, "");
    fs::permissions(lock, fs::perms(0600));
    if (const std::string why = Chattr("+i", lock); !why.empty()) GTEST_SKIP() << why;
    struct Thaw {
        fs::path file;
        ~Thaw() { Chattr("-i", file); }
    } thaw{lock};
    const pid_t updateInterface = installation.StartStandIn(installation.updateInterface());
    const std::string before = SnapshotTree(installation.app());

    RunUpdater(installation, {{"-u"}, std::nullopt});

    EXPECT_EQ(installation.EndWithSigterm(updateInterface), SIGTERM)
        << "the update interface was closed without a pass";
    EXPECT_EQ(installation.StartedByUpdater(), std::multiset<std::string>{});
    EXPECT_EQ(SnapshotTree(installation.app()), before);
    EXPECT_TRUE(installation.server().Requests().empty());
}

// ---------------------------------------------------------------------------------------
// Where the updater is started from

// Programs named like the application's, in a PATH directory searched before the
// application directory: the started programs must still be the application's own,
// found beside the running updater first.
fs::path InstallDecoys(Installation& installation) {
    const fs::path decoys = installation.root() / "decoys";
    installation.InstallStandIn(decoys / kMainProgramName);
    installation.InstallStandIn(decoys / kUpdateInterfaceName);
    return decoys;
}

TEST(LauncherTest, ByBareNameCompletesThePassInTheWorkingDirectory) {
    Installation installation;
    installation.Install("lib.dll", "old lib");
    installation.Publish("lib.dll", "new lib");
    installation.WriteManifest({L"lib.dll"});
    const fs::path decoys = InstallDecoys(installation);

    Launch launch{{"-u"}, std::string()};
    launch.byBareName = true;
    launch.pathBeforeApp = decoys.string();
    RunUpdater(installation, launch);

    EXPECT_EQ(installation.Installed("lib.dll"), "new lib");
    EXPECT_EQ(ReadFile(installation.backup() / "lib.dll"), "old lib");
    EXPECT_FALSE(fs::exists(installation.manifest()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(installation.staging())));
    EXPECT_EQ(OnlyStart(installation, installation.mainProgram()), std::vector<std::string>{});
    EXPECT_TRUE(StartsOf(decoys / kMainProgramName).empty());
}

TEST(LauncherTest, ByBareNameClosesAndStartsTheUpdateInterface) {
    Installation installation;
    const fs::path decoys = InstallDecoys(installation);
    const pid_t running = installation.StartStandIn(installation.updateInterface());

    Launch launch{{"-u"}, std::string()};
    launch.byBareName = true;
    launch.pathBeforeApp = decoys.string();
    RunUpdater(installation, launch);

    EXPECT_EQ(installation.EndWithSigterm(running), SIGKILL);
    const Starts starts = WaitForStarts(installation.updateInterface(), 2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], UpdateInterfaceArguments("-u"));
    EXPECT_EQ(installation.StartedByUpdater(),
              std::multiset<std::string>{installation.updateInterface().string()});
    EXPECT_TRUE(StartsOf(decoys / kUpdateInterfaceName).empty());
}

// A directory path with spaces and characters outside ASCII (UTF-8 on this system).
const char kAwkwardAppDirectory[] = "Program Files/Ostrivan \xE5\xAE\xA2\xE6\x88\xB7\xE7\xAB\xAF \xC3\xA9t\xC3\xA9";

TEST(LauncherTest, DirectoryWithSpacesAndNonAsciiCompletesThePass) {
    Installation installation(kAwkwardAppDirectory);
    installation.Install("lib.dll", "old lib");
    installation.Publish("lib.dll", "new lib");
    installation.WriteManifest({L"lib.dll"});

    RunUpdater(installation, {{"-u"}, installation.app().string()});

    EXPECT_EQ(installation.Installed("lib.dll"), "new lib");
    EXPECT_EQ(ReadFile(installation.backup() / "lib.dll"), "old lib");
    EXPECT_FALSE(fs::exists(installation.manifest()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(installation.staging())));
    EXPECT_EQ(OnlyStart(installation, installation.mainProgram()), std::vector<std::string>{});
}

// A locale the environment names but this system lacks (a machine set up elsewhere) is no
// reason to stop: paths are UTF-8 whatever the locale, and the pass runs as with any other.
TEST(LauncherTest, ALocaleTheSystemLacksStopsNothing) {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        SCOPED_TRACE(variable);
        Installation installation(kAwkwardAppDirectory);
        installation.Install("lib.dll", "old lib");
        installation.Publish("lib.dll", "new lib");
        installation.WriteManifest({L"lib.dll"});

        Launch launch{{"-u"}, installation.app().string()};
        launch.environment[variable] = "xx_XX.UTF-8";
        RunUpdater(installation, launch);

        EXPECT_EQ(installation.Installed("lib.dll"), "new lib");
        EXPECT_EQ(ReadFile(installation.backup() / "lib.dll"), "old lib");
        EXPECT_FALSE(fs::exists(installation.manifest()));
        EXPECT_EQ(OnlyStart(installation, installation.mainProgram()), std::vector<std::string>{});
    }
}

TEST(LauncherTest, DirectoryWithSpacesAndNonAsciiHandsBackToTheUpdateInterface) {
    Installation installation(kAwkwardAppDirectory);
    const pid_t running = installation.StartStandIn(installation.updateInterface());

    RunUpdater(installation, {{"-u x"}, installation.app().string()});

    EXPECT_EQ(installation.EndWithSigterm(running), SIGKILL);
    const Starts starts = WaitForStarts(installation.updateInterface(), 2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], (std::vector<std::string>{"-i", "2014071600+-u", "x"}));
    EXPECT_EQ(installation.StartedByUpdater(),
              std::multiset<std::string>{installation.updateInterface().string()});
}

// A POSIX directory name may hold a double quote, which a Windows command line would
// read as the end of a quoted program path: "<root>/q" would be started instead.
const char kQuotedAppDirectory[] = "q\"x/\"quoted\" \\\"";

TEST(LauncherTest, DirectoryWithQuotesCompletesThePassAndStartsTheMainProgram) {
    Installation installation(kQuotedAppDirectory);
    installation.Install("lib.dll", "old lib");
    installation.Publish("lib.dll", "new lib");
    installation.WriteManifest({L"lib.dll"});
    // What a split of the quoted path would name.
    installation.InstallStandIn(installation.root() / "q");

    RunUpdater(installation, {{"-u"}, installation.app().string()});

    EXPECT_EQ(installation.Installed("lib.dll"), "new lib");
    EXPECT_FALSE(fs::exists(installation.manifest()));
    EXPECT_EQ(OnlyStart(installation, installation.mainProgram()), std::vector<std::string>{});
    EXPECT_TRUE(StartsOf(installation.root() / "q").empty());
}

TEST(LauncherTest, DirectoryWithQuotesHandsBackToTheUpdateInterface) {
    Installation installation(kQuotedAppDirectory);

    RunUpdater(installation, {{"-u\"a b\""}, installation.app().string()});

    EXPECT_EQ(OnlyStart(installation, installation.updateInterface()),
              UpdateInterfaceArguments("-ua b"));
}

}  // namespace
