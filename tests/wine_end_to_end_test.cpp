// The Windows exe, build/win32/vlto_updater.exe, run under Wine from real application
// directories against a real HTTP server on loopback, with Windows stand-ins for the
// application's programs. Manifests are written by a real 16-bit wchar_t program
// (write_wide_manifest.exe) under Wine, as the application writes them.
//
// One Wine session serves the whole run: a private WINEPREFIX made afresh under the build
// directory, a persistent wineserver, and an Xvfb display of its own for the windows.
// Everything it starts is ended when the run finishes.
#include "manifest_writer.hpp"
#include "release_index_writer.hpp"
#include "platform/common/transfer_limits.hpp"
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/loopback_listener.hpp"
#include "support/mounted_tmpfs.hpp"
#include "support/named_cases.hpp"
#include "support/quick_server.hpp"
#include "support/rollout_buckets.hpp"
#include "support/system_tools.hpp"
#include "support/temp_directory.hpp"
#include "support/trust_chain.hpp"
#include "support/tls_server.hpp"
#include "support/transfer_contract.hpp"
#include "update/release_index.hpp"
#include "update/sha256.hpp"

#include <boost/filesystem/operations.hpp>

#include <boost/filesystem/directory.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vlto::test {
namespace {

using namespace std::chrono_literals;

const fs::path kWin32Build = VLTO_WIN32_BUILD_DIR;
const fs::path kFixtures = kWin32Build / "fixtures";
const fs::path kUpdater = kWin32Build / "vlto_updater.exe";

// A first Wine start in a new prefix takes about 15 s; later ones well under a second.
// These bounds only catch a hang: nothing here measures speed. The longest honest run,
// a pass that waits out the rate floor's first window, takes some 35 s; one run that
// hangs fails its case well within ctest's time-out for the case (tests/CMakeLists.txt).
constexpr auto kWineBootTimeout = 300s;
constexpr auto kWineRunTimeout = 60s;
constexpr auto kChildAppearsTimeout = 60s;

// The path Wine gives a Unix path: drive Z: is the root of the Unix file system.
std::string WindowsPath(const fs::path& unixPath) {
    std::string path = "Z:" + fs::absolute(unixPath).string();
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string ReadIfPresent(const fs::path& file) {
    boost::system::error_code error;
    if (!fs::is_regular_file(file, error)) return {};
    return ReadFile(file);
}

// The Wine session of the whole run.
class WineSession : public ::testing::Environment {
public:
    static const std::map<std::string, std::string>& Environment() { return environment_; }

    void SetUp() override {
        for (const auto& [program, package] : {std::pair{"wine", "wine"}, {"wineserver", "wine"},
                                               {"Xvfb", "xvfb"}}) {
            if (const std::string why = MissingTool(program, package); !why.empty()) GTEST_SKIP() << why;
        }
        StartDisplay();
        // Under ctest every case is a run of its own, and all of them share one prefix,
        // made once (a new prefix takes about 15 s) and kept between runs; ctest runs them
        // one at a time. Run directly, the program makes one prefix per run, named by the
        // process id, so that two runs never share one; those of runs that died are
        // removed here.
        const char* shared = std::getenv("VLTO_WINE_PREFIX");
        shared_ = shared != nullptr && *shared != '\0';
        boost::system::error_code ignored;
        if (shared_) {
            prefix_ = shared;
        } else {
            RemovePrefixesOfEndedRuns();
            prefix_ = fs::path(VLTO_WINE_PREFIX_DIR) / std::to_string(getpid());
            fs::remove_all(prefix_, ignored);
        }
        const fs::path& prefix = prefix_;
        // Wine fills an empty prefix on its first start; the server needs it to exist.
        fs::create_directories(prefix);
        environment_ = {
            {"WINEPREFIX", prefix.string()},
            {"WINEDEBUG", "-all"},
            // No Mono or Gecko: nothing here needs them, and their installers would ask.
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"DISPLAY", display_},
            // Unix file names and arguments reach Wine as UTF-8.
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"},
        };
        // A server that outlives each program keeps later starts quick. TearDown ends it;
        // should this process die first, it ends by itself a minute after its last client.
        ProcessOptions options;
        options.environment = environment_;
        options.timeout = kWineBootTimeout;
        // A case that was killed (by ctest's time-out, say) may have left programs
        // running in the shared prefix.
        if (shared_) {
            RunProcess({"wineserver", "-k"}, options);
            RunProcess({"wineserver", "-w"}, options);
        }
        const ProcessResult server = RunProcess({"wineserver", "-p60"}, options);
        ASSERT_EQ(server.exitCode, 0) << server.err;
        const ProcessResult boot = RunProcess({"wine", "wineboot", "--init"}, options);
        ASSERT_EQ(boot.exitCode, 0) << boot.err;
        ASSERT_FALSE(boot.timedOut);
    }

    void TearDown() override {
        // A session skipped for a missing program started nothing.
        if (prefix_.empty()) return;
        ProcessOptions options;
        options.environment = environment_;
        options.timeout = 60s;
        RunProcess({"wineserver", "-k"}, options);
        RunProcess({"wineserver", "-w"}, options);
        display_process_.reset();
        if (shared_) return;
        boost::system::error_code ignored;
        fs::remove_all(prefix_, ignored);
    }

private:
    static void RemovePrefixesOfEndedRuns() {
        boost::system::error_code error;
        const fs::path parent = VLTO_WINE_PREFIX_DIR;
        if (!fs::is_directory(parent, error)) return;
        for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
                boost::system::error_code ignored;
                fs::remove_all(it->path(), ignored);
            }
        }
    }

    // Xvfb picks a free display itself and writes its number to the given descriptor.
    void StartDisplay() {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        display_process_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten",
                                     "tcp", "-screen", "0", "1024x768x24"},
            std::map<std::string, std::string>{}, std::vector<int>{fds[1]});
        close(fds[1]);
        std::string number;
        pollfd readable{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && poll(&readable, 1, 30000) > 0) {
            char buffer[16];
            const ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got <= 0) break;
            number.append(buffer, static_cast<std::size_t>(got));
        }
        close(fds[0]);
        ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start";
        display_ = ":" + number.substr(0, number.find('\n'));
    }

    static inline std::map<std::string, std::string> environment_;
    fs::path prefix_;
    bool shared_ = false;
    std::unique_ptr<BackgroundProcess> display_process_;
    std::string display_;
};

[[maybe_unused]] ::testing::Environment* const kWineSession =
    ::testing::AddGlobalTestEnvironment(new WineSession);

ProcessResult RunWine(const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& extraEnvironment = {}) {
    ProcessOptions options;
    options.environment = WineSession::Environment();
    for (const auto& [name, value] : extraEnvironment) options.environment[name] = value;
    options.timeout = kWineRunTimeout;
    std::vector<std::string> argv{"wine"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProcess(argv, options);
}

// Writes `strings` (UTF-8, one per line) with the real 16-bit writer into `output`.
void WriteWithRealWriter(const std::vector<std::string>& strings, const fs::path& output) {
    TempDirectory scratch("vlto-wine-list");
    std::string lines;
    for (const std::string& text : strings) lines += text + "\n";
    const fs::path list = scratch.path() / "list.txt";
    WriteFile(list, lines);
    const ProcessResult written = RunWine(
        {(kFixtures / "write_wide_manifest.exe").string(), WindowsPath(list), WindowsPath(output)});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    ASSERT_TRUE(fs::is_regular_file(output));
}

std::vector<std::string> DllImports(const fs::path& exe) {
    const ProcessResult dump = RunProcess({"i686-w64-mingw32-objdump", "-p", exe.string()});
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    std::vector<std::string> dlls;
    std::istringstream lines(dump.out);
    std::string line;
    const std::regex dllName(R"(^\s*DLL Name:\s*(\S+)\s*$)");
    std::smatch match;
    while (std::getline(lines, line))
        if (std::regex_match(line, match, dllName)) dlls.push_back(match[1]);
    return dlls;
}

// The line of main.cpp that writes the trace line, as the exe reports it.
int TraceCallLine() {
    std::ifstream source(std::string(VLTO_SOURCE_DIR) + "/src/main.cpp");
    std::string line;
    for (int number = 1; std::getline(source, line); ++number)
        if (line.find("VLTO_TRACE(kCurrentPathMessage") != std::string::npos) return number;
    return -1;
}

// The record a release bound to its base leaves: that fact, and the key that signed it.
std::string BoundRecordOf(const AppDirectory& dir) {
    return "vlto-release-record 1\nbound-to-base 1\nsigned-by " + dir.key().PublicKeyLine() + "\n";
}

// An installed application: the updater, the two sibling programs and update_key.pub, in
// an application directory whose folder name may hold spaces and characters outside ASCII.
class InstalledApplication {
public:
    explicit InstalledApplication(const std::string& folder = "app") : dir_(folder) {
        for (const fs::path& program :
             {kUpdater, kFixtures / "Ostrivan.exe", kFixtures / "vlto_update_ui.exe"}) {
            fs::copy_file(program, dir_.app() / program.filename());
        }
    }

    AppDirectory& dir() { return dir_; }
    const fs::path& app() const { return dir_.app(); }

    // Writes update_self with the real writer: the server's base URL, then the entries.
    void WriteManifest(const std::vector<std::string>& entries) {
        std::vector<std::string> strings{dir_.server().Url()};
        strings.insert(strings.end(), entries.begin(), entries.end());
        WriteWithRealWriter(strings, dir_.manifest());
    }

    ProcessResult RunUpdater(const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment = {}) {
        std::vector<std::string> command{(app() / "vlto_updater.exe").string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return RunWine(command, environment);
    }

    fs::path MainProgramLog() const { return app() / "Ostrivan.exe.log"; }
    fs::path UpdateInterfaceLog() const { return app() / "vlto_update_ui.exe.log"; }

    // The command line a started program recorded, waiting for it to appear.
    std::string WaitForLog(const fs::path& log) const {
        WaitFor([&] { return ReadIfPresent(log).find('\n') != std::string::npos; },
                kChildAppearsTimeout);
        return ReadIfPresent(log);
    }

    std::string Quoted(const std::string& program) const {
        return "\"" + WindowsPath(app() / program) + "\"";
    }

private:
    AppDirectory dir_;
};

// Starts a window program and waits until its window titled "Velto_Update" exists. With
// `heldFile`, the program holds that file open, not shareable for deletion, while it runs.
std::unique_ptr<BackgroundProcess> StartWindow(const fs::path& exe, const fs::path& heldFile = {}) {
    std::vector<std::string> argv{"wine", exe.string()};
    if (!heldFile.empty()) argv.push_back(WindowsPath(heldFile));
    auto process = std::make_unique<BackgroundProcess>(argv, WineSession::Environment());
    const fs::path log = exe.string() + ".log";
    const bool opened = WaitFor(
        [&] { return ReadIfPresent(log).find("window ") != std::string::npos; }, kChildAppearsTimeout);
    EXPECT_TRUE(opened) << exe << " opened no window";
    return process;
}

// ---------------------------------------------------------------------------------------

// The session itself. ctest runs this case first, alone, to make the shared prefix.
TEST(WineSession, RunsAWindowsProgram) {
    const ProcessResult run = RunWine({kUpdater.string()});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(WineBuild, ImportsOnlyWindowsSystemDlls) {
    // Statically linked: no C++ run-time, libgcc, pthread, Boost or libsodium DLL.
    const std::vector<std::string> allowed{"kernel32.dll", "user32.dll",  "advapi32.dll",
                                           "shell32.dll",  "shlwapi.dll", "wininet.dll",
                                           "ole32.dll",    "msvcrt.dll",  "oleaut32.dll"};
    const std::vector<std::string> dlls = DllImports(kUpdater);
    ASSERT_FALSE(dlls.empty());
    for (std::string dll : dlls) {
        for (char& c : dll) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), dll), allowed.end())
            << "imports " << dll;
    }
}

// Application folders: plain, with spaces, and with Cyrillic and Chinese characters that
// no ANSI code page holds together.
const std::vector<std::string> kFolders{"app", "My Apps/Ostrivan Suite",
                                        "Програми/中文应用 2"};

class CompletedPass : public ::testing::TestWithParam<std::string> {};

TEST_P(CompletedPass, ReplacesFilesKeepsBackupsAndStartsTheMainProgram) {
    InstalledApplication installed(GetParam());
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "old a");
    dir.Install("sub/b.dat", "old b");
    dir.Publish("a.txt", "new a");
    dir.Publish("sub/b.dat", "new b");
    dir.Publish("c.txt", "new c");  // not installed yet
    installed.WriteManifest({"a.txt", "sub\\b.dat", "c.txt"});

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");

    EXPECT_EQ(dir.Installed("a.txt"), "new a");
    EXPECT_EQ(dir.Installed("sub/b.dat"), "new b");
    EXPECT_EQ(dir.Installed("c.txt"), "new c");
    EXPECT_EQ(dir.Installed("update_backup/a.txt"), "old a");
    EXPECT_EQ(dir.Installed("update_backup/sub/b.dat"), "old b");
    EXPECT_FALSE(fs::exists(dir.manifest()));
    EXPECT_FALSE(fs::exists(installed.app() / "update"));
    EXPECT_FALSE(fs::exists(installed.app() / "a.txtup"));
    EXPECT_EQ(installed.WaitForLog(installed.MainProgramLog()),
              installed.Quoted("Ostrivan.exe") + "\n");
    EXPECT_EQ(ReadIfPresent(installed.UpdateInterfaceLog()), "");
}

TEST_P(CompletedPass, WithoutManifestRestartsTheUpdateInterface) {
    InstalledApplication installed(GetParam());
    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(installed.WaitForLog(installed.UpdateInterfaceLog()),
              installed.Quoted("vlto_update_ui.exe") + " -i 2014071600+-u\n");
    EXPECT_EQ(ReadIfPresent(installed.MainProgramLog()), "");
}

INSTANTIATE_TEST_SUITE_P(Folders, CompletedPass, ::testing::ValuesIn(kFolders));

// Entry names whose UTF-16 code units hold the bytes that text mode and byte 0x1A make
// hard (业 U+4E1A, ഊ U+0D0A) and a surrogate pair, read from the real writer's manifest,
// downloaded by their percent-encoded UTF-8 names and installed by their wide names.
TEST(WineEntries, NamesOutsideAsciiAreInstalled) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    const std::vector<std::string> entries{"\xE4\xB8\x9A\xE5\x8A\xA1.txt", "\xE0\xB4\x8A.txt",
                                           "\xF0\x9F\x98\x80/x.txt"};
    dir.Install(entries[0], "old 1");
    for (std::size_t i = 0; i < entries.size(); ++i)
        dir.Publish(entries[i], "new " + std::to_string(i));
    installed.WriteManifest(entries);

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(ReadIfPresent(Under(installed.app(), entries[i])), "new " + std::to_string(i))
            << entries[i];
    EXPECT_EQ(ReadIfPresent(Under(installed.app(), "update_backup/" + entries[0])), "old 1");
    EXPECT_FALSE(fs::exists(dir.manifest()));
}

// A manifest that cannot be read is left as it is, and the update interface takes over:
// no request, every name as it was byte for byte (the lock aside). Each row installs
// "old NAME" and publishes "new NAME" for each of its files, then spoils the list.
struct UnreadableManifestCase {
    const char* name;
    std::vector<std::string> files;
    std::function<void(InstalledApplication&)> spoil;
};

VLTO_PRINTS_ITS_NAME(UnreadableManifestCase)

class UnreadableManifest : public ::testing::TestWithParam<UnreadableManifestCase> {};

TEST_P(UnreadableManifest, RestartsTheUpdateInterfaceAndChangesNothing) {
    const UnreadableManifestCase& c = GetParam();
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    for (const std::string& file : c.files) {
        dir.Install(file, "old " + file);
        dir.Publish(file, "new " + file);
    }
    c.spoil(installed);
    ASSERT_FALSE(HasFailure());
    const std::string before = SnapshotTree(installed.app());

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(installed.WaitForLog(installed.UpdateInterfaceLog()),
              installed.Quoted("vlto_update_ui.exe") + " -i 2014071600+-u\n");
    fs::remove(installed.UpdateInterfaceLog());
    EXPECT_EQ(TreeBesidesTheLock(installed.app()), before);
    for (const std::string& file : c.files) EXPECT_EQ(dir.Installed(file), "old " + file);
    EXPECT_TRUE(dir.server().Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Wine, UnreadableManifest,
    ::testing::Values(
        UnreadableManifestCase{"ADirectory", {"a.txt"},
                               [](InstalledApplication& installed) {
                                   fs::create_directories(installed.dir().manifest() / "inside");
                               }},
        UnreadableManifestCase{"Garbage", {"a.txt"},
                               [](InstalledApplication& installed) {
                                   WriteFile(installed.dir().manifest(), "not an archive at all\r\n");
                               }},
        UnreadableManifestCase{"CutShort", {"a.txt"},
                               [](InstalledApplication& installed) {
                                   installed.WriteManifest({"a.txt"});
                                   const fs::path manifest = installed.dir().manifest();
                                   const std::string whole = ReadFile(manifest);
                                   WriteFile(manifest, whole.substr(0, whole.size() - 6));
                               }},
        // The whole list is read before the first entry is applied: a list cut inside its
        // second entry installs not even the first.
        UnreadableManifestCase{
            "CutInsideItsSecondEntry", {"first.txt", "second.txt"},
            [](InstalledApplication& installed) {
                installed.WriteManifest({"first.txt", "second.txt"});
                const fs::path manifest = installed.dir().manifest();
                const std::string whole = ReadFile(manifest);
                // The file ends with "10 ", the 20 bytes of "second.txt" and CR LF: keep 6
                // of the 20.
                const std::size_t second = whole.rfind("10 ");
                ASSERT_NE(second, std::string::npos);
                ASSERT_EQ(whole.size(), second + 3 + 20 + 2);
                WriteFile(manifest, whole.substr(0, second + 3 + 6));
            }}),
    CaseName());

struct ArgumentCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string passedOn;  // what the update interface receives after the program; "" none
};

VLTO_PRINTS_ITS_NAME(ArgumentCase)

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, ReachTheUpdateInterfaceAsReceived) {
    InstalledApplication installed;
    const ProcessResult run = installed.RunUpdater(GetParam().arguments);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(installed.WaitForLog(installed.UpdateInterfaceLog()),
              installed.Quoted("vlto_update_ui.exe") + GetParam().passedOn + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Wine, Arguments,
    ::testing::Values(ArgumentCase{"AnythingMayFollow", {"-uabc"}, " -i 2014071600+-uabc"},
                      ArgumentCase{"LaterArgumentsIgnored", {"-u", "x"}, " -i 2014071600+-u"},
                      // Wine quotes an argument holding a space; the updater passes the
                      // argument on as one string, so the space splits it again.
                      ArgumentCase{"SpaceInTheArgument", {"-u two words"},
                                   " -i 2014071600+-u two words"},
                      ArgumentCase{"NonAscii", {"-uПрограми"}, " -i 2014071600+-uПрограми"}),
    CaseName());

TEST(WineGate, AnArgumentNotStartingWithDashUDoesNothing) {
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"-x"}, {"-"}, {"u"}, {"-U"}}) {
        InstalledApplication installed;
        installed.dir().Install("a.txt", "old a");
        installed.dir().Publish("a.txt", "new a");
        installed.WriteManifest({"a.txt"});
        const ProcessResult run = installed.RunUpdater(arguments);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0);
        // The pass would have run before the exe exited.
        EXPECT_TRUE(fs::exists(installed.dir().manifest()));
        EXPECT_EQ(installed.dir().Installed("a.txt"), "old a");
        EXPECT_TRUE(installed.dir().server().Requests().empty());
    }
}

// The interface holds one of the files to replace, as a running program holds its own
// files: only once its process has ended can the pass put the new file in place.
TEST(WineUpdateInterface, TheRunningInterfaceIsClosedBeforeThePass) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("ui_strings.dll", "old strings");
    dir.Publish("ui_strings.dll", "new strings");
    installed.WriteManifest({"ui_strings.dll"});
    std::unique_ptr<BackgroundProcess> window =
        StartWindow(installed.app() / "vlto_update_ui.exe", installed.app() / "ui_strings.dll");
    ASSERT_TRUE(window->Running());

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    ASSERT_TRUE(window->WaitForExit(kChildAppearsTimeout)) << "the update interface still runs";
    EXPECT_EQ(window->exitCode(), 0);  // TerminateProcess(process, 0)
    EXPECT_EQ(dir.Installed("ui_strings.dll"), "new strings");
    EXPECT_EQ(dir.Installed("update_backup/ui_strings.dll"), "old strings");
    EXPECT_FALSE(fs::exists(installed.app() / "ui_strings.dllup"));
    EXPECT_FALSE(fs::exists(dir.manifest()));
}

// Another program's window with the same title, opened after the update interface's, so
// found first by a lookup of one window, hides nothing: every window with the title is
// looked at until the update interface's own is found, and the other program runs on. A
// row's `program` gives the other program, copied in place; `goneOnceRunning` removes its
// file once it runs, so that its owner cannot be examined.
struct AnotherWindowCase {
    const char* name;
    std::function<fs::path(const InstalledApplication& installed, const fs::path& elsewhere)> program;
    bool goneOnceRunning;
};

VLTO_PRINTS_ITS_NAME(AnotherWindowCase)

class AnotherWindow : public ::testing::TestWithParam<AnotherWindowCase> {};

TEST_P(AnotherWindow, HidesNotTheUpdateInterfaceWhichIsClosed) {
    InstalledApplication installed;
    std::unique_ptr<BackgroundProcess> real = StartWindow(installed.app() / "vlto_update_ui.exe");
    TempDirectory elsewhere("vlto-wine-other-window");
    const fs::path program = GetParam().program(installed, elsewhere.path());
    fs::copy_file(kFixtures / "lookalike_ui.exe", program);
    std::unique_ptr<BackgroundProcess> other = StartWindow(program);
    if (GetParam().goneOnceRunning) fs::remove(program);
    ASSERT_TRUE(real->Running());
    ASSERT_TRUE(other->Running());

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    ASSERT_TRUE(real->WaitForExit(kChildAppearsTimeout)) << "the update interface still runs";
    EXPECT_EQ(real->exitCode(), 0);  // TerminateProcess(process, 0)
    EXPECT_TRUE(other->Running()) << "the other window's program was terminated";
}

INSTANTIATE_TEST_SUITE_P(
    Wine, AnotherWindow,
    ::testing::Values(AnotherWindowCase{"ALookAlikeThatCameLater",
                                        [](const InstalledApplication& installed, const fs::path&) {
                                            return installed.app() / "lookalike_ui.exe";
                                        },
                                        false},
                      // A window whose owner cannot be examined, ahead of the update
                      // interface's in z-order, is passed over and the search goes on:
                      // here the other program's file is deleted while it runs, so that
                      // the file it runs can no longer be opened and compared.
                      AnotherWindowCase{"OneWhoseOwnerCannotBeExamined",
                                        [](const InstalledApplication&, const fs::path& elsewhere) {
                                            return elsewhere / "lookalike_ui.exe";
                                        },
                                        true}),
    CaseName());

// Whether Wine's desktop (explorer.exe /desktop) runs for the session's prefix; the
// prefixes of other runs on the machine have desktops of their own.
bool DesktopRunning() {
    // A process may end while it is looked at: what cannot be read is nobody's desktop.
    const auto contentOf = [](const fs::path& file) {
        std::ifstream in(file.string(), std::ios::binary);
        std::ostringstream content;
        if (in) content << in.rdbuf();
        return content.str();
    };
    const std::string prefix = "WINEPREFIX=" + WineSession::Environment().at("WINEPREFIX");
    boost::system::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string command = contentOf(it->path() / "cmdline");
        std::transform(command.begin(), command.end(), command.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (command.find("explorer.exe") == std::string::npos ||
            command.find("/desktop") == std::string::npos)
            continue;
        std::istringstream environment(contentOf(it->path() / "environ"));
        for (std::string variable; std::getline(environment, variable, '\0');)
            if (variable == prefix) return true;
    }
    return false;
}

// Wine starts its desktop on a session's first window call, which takes seconds there
// (Windows always has one). While no process runs the update interface, the pass looks
// at no window, so no desktop is started for it.
TEST(WineUpdateInterface, NoWindowIsLookedAtWhileNoProcessRunsTheInterface) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "old a");
    dir.Publish("a.txt", "new a");
    installed.WriteManifest({"a.txt"});
    // The desktop that the session's start brought up ends a few seconds after its last user.
    ASSERT_TRUE(WaitFor([] { return !DesktopRunning(); }, kChildAppearsTimeout))
        << "Wine's desktop still runs";

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(dir.Installed("a.txt"), "new a");
    // A desktop started for the pass stays for seconds after it: it would still run now.
    EXPECT_FALSE(DesktopRunning()) << "the pass made a window call";
}

// Programs that open a window with the same title, but are not the application's update
// interface: another program in the application directory, and a copy of the update
// interface in another directory (the same name, another file).
class LookAlike : public ::testing::TestWithParam<std::string> {};

TEST_P(LookAlike, IsLeftAlone) {
    InstalledApplication installed;
    TempDirectory elsewhere("vlto-wine-other");
    const fs::path program = GetParam() == "other program"
                                 ? installed.app() / "lookalike_ui.exe"
                                 : elsewhere.path() / "vlto_update_ui.exe";
    fs::copy_file(GetParam() == "other program" ? kFixtures / "lookalike_ui.exe"
                                                : kFixtures / "vlto_update_ui.exe",
                  program);
    std::unique_ptr<BackgroundProcess> window = StartWindow(program);

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    // The interface is closed, if at all, before the pass; the restarted one is up by now.
    installed.WaitForLog(installed.UpdateInterfaceLog());
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(window->Running()) << "a look-alike was terminated";
}

INSTANTIATE_TEST_SUITE_P(Wine, LookAlike,
                         ::testing::Values("other program", "copy in another directory"),
                         [](const auto& info) {
                             return info.param == "other program" ? std::string("OtherProgram")
                                                                  : std::string("CopyElsewhere");
                         });

TEST(WineDownload, AnErrorPageIsNeverInstalled) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("missing.txt", "old missing");
    dir.Install("error.txt", "old error");
    dir.Install("ok.txt", "old ok");
    // Nothing at all on the server: the error page fails the signature check.
    // An error page whose body is exactly the signed release: only the status stops it.
    dir.Publish("error.txt", "new error");
    dir.server().SetRules(R"({"error.txt": {"status": 404, "body": "new error"}})");
    dir.Publish("ok.txt", "new ok");
    installed.WriteManifest({"missing.txt", "error.txt", "ok.txt"});

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(dir.Installed("missing.txt"), "old missing");
    EXPECT_EQ(dir.Installed("error.txt"), "old error");
    EXPECT_FALSE(fs::exists(installed.app() / "update_backup/missing.txt"));
    EXPECT_FALSE(fs::exists(installed.app() / "update_backup/error.txt"));
    // The release is not applied: the file that did arrive stays old too, and the update
    // interface takes over with the manifest still there.
    EXPECT_EQ(dir.Installed("ok.txt"), "old ok");
    EXPECT_TRUE(fs::exists(dir.manifest()));
    EXPECT_EQ(installed.WaitForLog(installed.UpdateInterfaceLog()),
              installed.Quoted("vlto_update_ui.exe") + " -i 2014071600+-u\n");
}

int Probe(const std::vector<std::string>& arguments);

TEST(WineDownload, ANewerReleaseAtTheSameUrlReplacesTheCachedOne) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "v0");
    dir.Publish("a.txt", "v1");
    installed.WriteManifest({"a.txt"});
    ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(dir.Installed("a.txt"), "v1");

    dir.Publish("a.txt", "v2 of the file");
    installed.WriteManifest({"a.txt"});
    // The older file in the Internet cache under the same URL, fresh for a day, as another
    // program could have left it: a transfer that took it would bring the old release
    // back, which the index then refuses.
    const std::string url = dir.server().Url("a.txt");
    ASSERT_EQ(Probe({"put-cached", url, "v1"}), 0);
    ASSERT_EQ(Probe({"cached", url}), 1);
    run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(dir.Installed("a.txt"), "v2 of the file");
}

TEST(WineDownload, AStalledServerEndsTheRelease) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("stalled.bin", "old stalled");
    dir.Publish("stalled.bin", std::string(100000, 's'));
    dir.server().SetRules(R"({"stalled.bin": {"stall_after": 10, "seconds": 3600}})");
    dir.Publish("ok.txt", "new ok");
    installed.WriteManifest({"stalled.bin", "ok.txt"});

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut) << "the pass hung on a stalled server";
    EXPECT_EQ(dir.Installed("stalled.bin"), "old stalled");
    EXPECT_FALSE(fs::exists(installed.app() / "ok.txt"));
    EXPECT_FALSE(fs::exists(installed.app() / "ok.txtup"));
    EXPECT_TRUE(fs::exists(dir.manifest()));
    EXPECT_EQ(installed.WaitForLog(installed.UpdateInterfaceLog()),
              installed.Quoted("vlto_update_ui.exe") + " -i 2014071600+-u\n");
}

// What the release index gives each file holds on Windows too: a server that keeps
// sending is cut at the signed length, one that drips is cut at the rate floor, and whole
// content of the right length but another digest is refused.
TEST(WineDownload, FilesThatAreNotTheIndexsAreRefusedAndDownloadsAreBounded) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    TempDirectory scratch("vlto-wine-bounds");
    const std::string body(100000, 'n');
    std::string altered = body;
    altered[500] = 'x';
    WriteFile(scratch.path() / "altered", altered);
    for (const char* name : {"endless.bin", "drip.bin", "altered.bin"}) {
        dir.Install(name, std::string("old ") + name);
        dir.Publish(name, body);
    }
    dir.Publish("ok.txt", "new ok");
    dir.server().SetRules(R"({"endless.bin": {"endless": true}, "drip.bin": {"drip": 2},
                              "altered.bin": {"body_file": ")" + (scratch.path() / "altered").string() + R"("}})");
    installed.WriteManifest({"endless.bin", "drip.bin", "altered.bin", "ok.txt"});

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    for (const char* name : {"endless.bin", "drip.bin", "altered.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dir.Installed(name), std::string("old ") + name);
        EXPECT_FALSE(fs::exists(installed.app() / "update_backup" / name));
        boost::system::error_code error;
        const std::uintmax_t staged = fs::file_size(installed.app() / "update" / name, error);
        if (!error) EXPECT_LE(staged, body.size());
    }
    // Part of the same release, which is not applied.
    EXPECT_FALSE(fs::exists(installed.app() / "ok.txt"));
    std::cout << "endless, dripping and altered files refused; the pass took " << run.seconds << " s\n";
}

// A download cut once is resumed by the Windows exe as well: asked again for the bytes it
// lacks, it is installed; when a server answers that part with other bytes, the joined file
// is refused and the whole file fetched again, and the report says so.
TEST(WineDownload, ACutDownloadIsResumedAndOnlyTheSignedFileIsInstalled) {
    std::string body(300000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7) % 253);
    for (const char* mode : {"honour", "other_bytes"}) {
        SCOPED_TRACE(mode);
        InstalledApplication installed;
        AppDirectory& dir = installed.dir();
        dir.Install("a.bin", "old a");
        dir.Publish("a.bin", body);
        dir.server().SetRules(std::string(R"({"a.bin": {"truncate": 100000, "times": 1, "range": ")") +
                              mode + R"("}})");
        installed.WriteManifest({"a.bin"});

        const ProcessResult run = installed.RunUpdater({"-u"});
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(dir.server().RangesAsked(), std::vector<std::string>{"a.bin bytes=100000-"});
        if (std::string(mode) == "honour") {
            EXPECT_TRUE(dir.Installed("a.bin") == body) << "the parts were not joined as they were sent";
            continue;
        }
        // The joined file is refused, and the whole file travels once more.
        EXPECT_TRUE(dir.Installed("a.bin") == body) << "other bytes were installed";
        const std::string report = ReadFile(installed.app() / "update_report");
        EXPECT_NE(report.find("fallback\tcopy\ta.bin\tthe file is not the one the index gives; "
                              "next: the file itself from its first byte"),
                  std::string::npos)
            << report;
    }
}

// What a failed pass fetched waits in update/ for the next one, which asks only for the
// rest.
TEST(WineDownload, ThePartOfAFailedPassIsContinuedByTheNext) {
    std::string body(300000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7) % 253);
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.bin", "old a");
    dir.Publish("a.bin", body);
    dir.server().SetRules(R"({"a.bin": {"truncate": 100000}})");
    installed.WriteManifest({"a.bin"});
    ASSERT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    EXPECT_EQ(dir.Installed("a.bin"), "old a");
    EXPECT_EQ(dir.server().RangesAsked().size(), 3u);

    dir.server().SetRules("{}");
    ASSERT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    EXPECT_TRUE(dir.Installed("a.bin") == body) << "the parts were not joined as they were sent";
    const std::vector<std::string> ranges = dir.server().RangesAsked();
    ASSERT_EQ(ranges.size(), 4u);
    EXPECT_EQ(ranges.back(), "a.bin bytes=100000-");
}

// Three files above a megabyte arrive, checked, beside their names; the commit fails once
// they are renamed in (a folder stands where the release's record is written), and its
// undo keeps every copy first. The rerun takes all three from update/ and fetches none.
TEST(WineDownload, WhatAFailedPassDownloadedWholeIsNotFetchedAgain) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    const std::vector<std::pair<std::string, std::size_t>> files{
        {"a.bin", 2500000}, {"b.bin", 1500000}, {"z/last.bin", 1200000}};
    std::vector<std::string> entries;
    for (const auto& [path, size] : files) {
        std::string body(size, '\0');
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 11 + path.size()) % 251);
        dir.Publish(path, body);
        entries.push_back(path);
    }
    const fs::path blocked = dir.app() / "update_release_record.new";
    WriteFile(blocked / "inside", "a folder where the record is written");
    installed.WriteManifest(entries);
    ASSERT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    ASSERT_NE(ReadIfPresent(dir.app() / "update_report").find("result 3\n"), std::string::npos)
        << ReadIfPresent(dir.app() / "update_report");
    for (const auto& [path, size] : files) {
        const std::string kept = update::HexDigest(update::Sha256Of(ReadFile(Under(dir.release(), path))));
        EXPECT_TRUE(fs::is_regular_file(dir.app() / "update" / (kept + ".checked"))) << path;
    }

    fs::remove_all(blocked);
    const std::size_t before = dir.server().Requests().size();
    ASSERT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    for (const auto& [path, size] : files)
        EXPECT_TRUE(dir.Installed(path) == ReadFile(Under(dir.release(), path))) << path;
    const std::vector<std::string> requests = dir.server().Requests();
    std::vector<std::string> fetched;
    for (std::size_t i = before; i < requests.size(); ++i) {
        // The index, its signature and the roots travel on every pass.
        if (requests[i].rfind("/update_index", 0) != 0 && requests[i].rfind("/update_roots/", 0) != 0)
            fetched.push_back(requests[i]);
    }
    EXPECT_EQ(fetched, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir.app() / "update"));
}

// The app on a file system of its own with 2 MiB free, a release of one 3 MiB file: the
// exe asks Windows for the free space and refuses the release before writing it.
TEST(WineDownload, AReleaseBeyondTheFreeSpaceIsRefusedBeforeItIsWritten) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    std::string body(3 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 13) % 251);
    dir.Publish("a.bin", body);
    const std::vector<std::pair<fs::path, fs::path>> programs{
        {kUpdater, dir.app() / "vlto_updater.exe"},
        {kFixtures / "Ostrivan.exe", dir.app() / "Ostrivan.exe"},
        {kFixtures / "vlto_update_ui.exe", dir.app() / "vlto_update_ui.exe"},
        {dir.key().publicKeyFile(), dir.app() / "update_key.pub"}};
    MountedTmpfs disk(dir.app(), "size=64m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    // The mount hides what the directory held: the programs and the key go back in.
    for (const auto& [from, to] : programs) WriteFile(to, ReadFile(from));
    installed.WriteManifest({"a.bin"});
    struct statvfs status {};
    ASSERT_EQ(::statvfs(dir.app().c_str(), &status), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
    ASSERT_GT(free, std::uint64_t{2} << 20);
    {
        std::ofstream filler((dir.app() / "filler").string(), std::ios::binary);
        const std::string block(4096, '\0');
        for (std::uint64_t left = free - (std::uint64_t{2} << 20); left > 0;) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            filler.write(block.data(), static_cast<std::streamsize>(size));
            left -= size;
        }
        ASSERT_TRUE(filler);
    }

    ASSERT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    const std::string report = ReadIfPresent(dir.app() / "update_report");
    EXPECT_NE(report.find("result 3\n"), std::string::npos) << report;
    EXPECT_NE(report.find("failed\tspace\tupdate/\tthe disk has too little free space for the "
                          "release: it needs 6291456 bytes, "),
              std::string::npos)
        << report;
    EXPECT_FALSE(fs::exists(dir.app() / "a.binup"));
    if (fs::exists(dir.app() / "update")) {
        for (fs::recursive_directory_iterator it(dir.app() / "update"), end; it != end; ++it) {
            if (fs::is_regular_file(it->symlink_status()))
                EXPECT_LT(fs::file_size(it->path()), 64u * 1024) << it->path();
        }
    }
}

TEST(WineDownload, AnOlderReleaseIsRefusedAfterANewerOne) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "v1");
    dir.Publish("a.txt", "v3");
    dir.Seal(30);
    installed.WriteManifest({"a.txt"});
    ASSERT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    ASSERT_EQ(dir.Installed("a.txt"), "v3");
    EXPECT_EQ(dir.Installed("update_sequence"), "30\n");

    dir.Publish("a.txt", "v2");
    dir.Seal(20);
    installed.WriteManifest({"a.txt"});
    ASSERT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    EXPECT_EQ(dir.Installed("a.txt"), "v3");
    EXPECT_EQ(dir.Installed("update_sequence"), "30\n");
}

// A leaked release key, on Windows: the thief's release numbered 2^64-1 ships its own
// update_key.pub and update_root, which stay the vendor's; the vendor's next root drops the
// key, the thief's next release is refused, and the vendor's, signed by the new release
// key and numbered below the thief's, is installed.
TEST(WineTrust, ALeakedReleaseKeyIsDroppedByTheNextRoot) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    Vendor vendor(dir.release().parent_path() / "vendor");
    Vendor thief(dir.release().parent_path() / "thief");
    const std::string vendorKey = ReadFile(vendor.Key("k0").publicKeyFile());
    WriteFile(dir.app() / "update_key.pub", vendorKey);
    dir.Install("a.txt", "v1");
    const auto release = [&](const std::string& content, const std::string& signer,
                             std::uint64_t sequence = UINT64_MAX) {
        WriteFile(dir.release() / "a.txt", content);
        vendor.SignRelease(dir.release(), sequence, {signer});
    };

    WriteFile(dir.release() / "update_key.pub", ReadFile(thief.Key("own").publicKeyFile()));
    WriteFile(dir.release() / "update_root", "vlto-root 1\n");
    release("thief's", "k0");
    installed.WriteManifest({"a.txt", "update_key.pub", "update_root"});
    ASSERT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    ASSERT_EQ(dir.Installed("a.txt"), "thief's");
    EXPECT_EQ(dir.Installed("update_key.pub"), vendorKey);
    EXPECT_FALSE(dir.IsInstalled("update_root"));

    fs::remove(dir.release() / "update_key.pub");
    fs::remove(dir.release() / "update_root");
    RootPlan first;
    first.version = 1;
    first.threshold = 2;
    first.keys = {"r1", "r2"};
    first.releaseKeys = {"rel1"};
    first.floor = 20261221000000;
    vendor.PublishRoot(dir.release(), first, {"k0", "r1", "r2"});
    release("thief's next", "k0");
    installed.WriteManifest({"a.txt"});
    ASSERT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    EXPECT_EQ(dir.Installed("a.txt"), "thief's");
    EXPECT_EQ(dir.Installed("update_root"), vendor.RootText(first));
    const std::string refused = ReadFile(dir.app() / "update_report");
    EXPECT_NE(refused.find("result 3\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("root\taccepted\tupdate_roots/1\t"), std::string::npos) << refused;

    release("vendor's", "rel1", 20261221031500);
    installed.WriteManifest({"a.txt"});
    ASSERT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    EXPECT_EQ(dir.Installed("a.txt"), "vendor's") << ReadFile(dir.app() / "update_report");
    EXPECT_EQ(dir.Installed("update_sequence"), "20261221031500\n");
}

// The index names the release it belongs to: another genuine release served at the
// manifest's base URL is not applied, the genuine one is, and from then on an index that
// names no base URL is refused: the Windows build reads back its own record.
TEST(WineDownload, AnIndexOfAnotherReleaseIsRefusedAndAfterABoundOneAnUnboundOne) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "v1");
    const auto publish = [&](const std::string& content, std::uint64_t sequence,
                             const std::string& base) {
        WriteFile(dir.release() / "a.txt", content);
        update::IndexHeader header;
        header.base = base;
        dir.key().SignRelease(dir.release(), sequence, header);
        installed.WriteManifest({"a.txt"});
        EXPECT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    };
    const auto report = [&] { return ReadIfPresent(installed.app() / "update_report"); };

    publish("v2", 20, dir.server().Url("elsewhere/"));
    EXPECT_EQ(dir.Installed("a.txt"), "v1");
    EXPECT_NE(report().find("result 3\n"), std::string::npos) << report();
    EXPECT_NE(report().find("failed\tindex\tupdate_index\tthe index belongs to a release "
                            "published at another base URL: the index names " +
                            dir.server().Url("elsewhere/") + ", the manifest " +
                            dir.server().Url() + "\n"),
              std::string::npos)
        << report();

    publish("v3", 30, dir.server().Url());
    EXPECT_EQ(dir.Installed("a.txt"), "v3");
    EXPECT_EQ(dir.Installed("update_release_record"), BoundRecordOf(dir));
    // Read back as the updater's own, the record already says it all and stays the same
    // file; one judged unreadable would be written anew.
    const auto inode = [&] {
        struct stat status {};
        EXPECT_EQ(::stat((installed.app() / "update_release_record").c_str(), &status), 0);
        return status.st_ino;
    };
    const auto before = inode();
    publish("v3.5", 35, dir.server().Url());
    EXPECT_EQ(dir.Installed("a.txt"), "v3.5");
    EXPECT_EQ(inode(), before);

    publish("v4", 40, "");
    EXPECT_EQ(dir.Installed("a.txt"), "v3.5");
    EXPECT_NE(report().find("failed\tindex\tupdate_index\tthe index names no base URL"),
              std::string::npos)
        << report();
}

// A file another program holds open without delete sharing can be neither replaced nor
// moved aside, on Windows as under Wine: the whole release waits, with nothing replaced and
// nothing left beside the installed files, and goes in whole once the file is free.
TEST(WineReplace, AFileHeldOpenWithoutDeleteSharingHoldsTheReleaseBack) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("held.dll", "old held");
    dir.Install("ok.txt", "old ok");
    dir.Publish("held.dll", "new held");
    dir.Publish("ok.txt", "new ok");
    installed.WriteManifest({"ok.txt", "held.dll"});

    TempDirectory holderDir("vlto-wine-holder");
    const fs::path holder = holderDir.path() / "hold_file.exe";
    fs::copy_file(kFixtures / "hold_file.exe", holder);
    {
        BackgroundProcess holding(
            {"wine", holder.string(), WindowsPath(installed.app() / "held.dll"), "600"},
            WineSession::Environment());
        ASSERT_TRUE(WaitFor([&] { return ReadIfPresent(holder.string() + ".log") == "held\n"; },
                            kChildAppearsTimeout));

        const ProcessResult run = installed.RunUpdater({"-u"});
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(dir.Installed("held.dll"), "old held");
        EXPECT_EQ(dir.Installed("ok.txt"), "old ok");
        for (const char* left : {"held.dllup", "held.dllold", "ok.txtup", "ok.txtold", "update_journal"})
            EXPECT_FALSE(fs::exists(installed.app() / left)) << left;
        EXPECT_FALSE(fs::exists(installed.app() / "update_backup"));
        EXPECT_TRUE(fs::exists(dir.manifest()));
        const std::string report = ReadIfPresent(installed.app() / "update_report");
        EXPECT_NE(report.find("result 3\n"), std::string::npos) << report;
        EXPECT_NE(report.find("\theld.dll\t"), std::string::npos) << report;
        EXPECT_EQ(installed.WaitForLog(installed.UpdateInterfaceLog()),
                  installed.Quoted("vlto_update_ui.exe") + " -i 2014071600+-u\n");
    }
    // The holder is gone: the rerun installs the whole release.
    const ProcessResult rerun = installed.RunUpdater({"-u"});
    ASSERT_FALSE(rerun.timedOut);
    EXPECT_EQ(dir.Installed("held.dll"), "new held");
    EXPECT_EQ(dir.Installed("ok.txt"), "new ok");
    EXPECT_EQ(dir.Installed("update_backup/held.dll"), "old held");
    EXPECT_FALSE(fs::exists(dir.manifest()));
    EXPECT_EQ(installed.WaitForLog(installed.MainProgramLog()),
              installed.Quoted("Ostrivan.exe") + "\n");
}

// The updater's own exe in a release: the running program cannot be replaced, but it can
// be moved aside. The new exe goes in, the running one becomes the backup, and nothing is
// left beside it.
TEST(WineReplace, TheUpdatersOwnExeIsReplacedWhileItRuns) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    const std::string running = ReadFile(installed.app() / "vlto_updater.exe");
    dir.Install("ok.txt", "old ok");
    dir.Publish("ok.txt", "new ok");
    dir.Publish("vlto_updater.exe", "the next updater");
    installed.WriteManifest({"vlto_updater.exe", "ok.txt"});

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(dir.Installed("ok.txt"), "new ok") << ReadIfPresent(installed.app() / "update_report");
    EXPECT_EQ(dir.Installed("vlto_updater.exe"), "the next updater");
    EXPECT_TRUE(ReadFile(installed.app() / "update_backup" / "vlto_updater.exe") == running)
        << "the backup is not the exe that ran";
    for (const char* left : {"vlto_updater.exeup", "vlto_updater.exeold", "update_journal",
                             "update_committed"})
        EXPECT_FALSE(fs::exists(installed.app() / left)) << left;
    EXPECT_FALSE(fs::exists(dir.manifest()));
    EXPECT_EQ(installed.WaitForLog(installed.MainProgramLog()),
              installed.Quoted("Ostrivan.exe") + "\n");
}

// Files that arrive whole and well formed but are not the ones published: the release
// folder's copy was changed after publishing, once keeping its length and once not.
TEST(WineAuthenticity, AFileChangedAfterPublishingIsRefused) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("same_length.dll", "old same");
    dir.Install("other_length.dll", "old other");
    dir.Install("genuine.dll", "old genuine");
    dir.Publish("same_length.dll", "new same length");
    dir.Publish("other_length.dll", "new other length");
    dir.Publish("genuine.dll", "new genuine");
    WriteFile(dir.release() / "same_length.dll", "bad same length");
    WriteFile(dir.release() / "other_length.dll", "a longer body that was never published");
    installed.WriteManifest({"same_length.dll", "other_length.dll", "genuine.dll"});

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(dir.Installed("same_length.dll"), "old same");
    EXPECT_EQ(dir.Installed("other_length.dll"), "old other");
    EXPECT_FALSE(fs::exists(installed.app() / "update_backup/same_length.dll"));
    EXPECT_FALSE(fs::exists(installed.app() / "update_backup/other_length.dll"));
    EXPECT_FALSE(fs::exists(installed.app() / "same_length.dllup"));
    EXPECT_FALSE(fs::exists(installed.app() / "other_length.dllup"));
    // The genuine file is part of the same release, which is not applied; once the
    // release folder holds what was published, the whole release goes in.
    EXPECT_EQ(dir.Installed("genuine.dll"), "old genuine");
    EXPECT_FALSE(fs::exists(installed.app() / "genuine.dllup"));
    EXPECT_EQ(installed.WaitForLog(installed.UpdateInterfaceLog()),
              installed.Quoted("vlto_update_ui.exe") + " -i 2014071600+-u\n");

    dir.Publish("same_length.dll", "new same length");
    dir.Publish("other_length.dll", "new other length");
    ASSERT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    EXPECT_EQ(dir.Installed("same_length.dll"), "new same length");
    EXPECT_EQ(dir.Installed("other_length.dll"), "new other length");
    EXPECT_EQ(dir.Installed("genuine.dll"), "new genuine");
    EXPECT_EQ(dir.Installed("update_backup/genuine.dll"), "old genuine");
    EXPECT_EQ(installed.WaitForLog(installed.MainProgramLog()),
              installed.Quoted("Ostrivan.exe") + "\n");
}

// The Win32 calls around one replacement, from Wine's relay trace of the calls the exe
// makes into KERNEL32: the new file is opened and flushed, then moved over the installed
// file in one step that replaces it and waits for the disk, and the installed file is never
// deleted on the way.
struct RelayCall {
    std::string function;
    std::string arguments;
    std::string returned;  // the "Ret" line's retval, filled in when it follows
};

std::vector<RelayCall> RelayCalls(const std::string& trace) {
    std::vector<RelayCall> calls;
    const std::regex call(R"(Call KERNEL32\.(\w+)\((.*)\) ret=[0-9a-f]+)");
    const std::regex ret(R"(Ret  KERNEL32\.(\w+)\(.*\) retval=([0-9a-f]+))");
    std::istringstream lines(trace);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, call)) {
            calls.push_back({match[1], match[2], ""});
        } else if (std::regex_search(line, match, ret)) {
            for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
                if (it->function == match[1] && it->returned.empty()) {
                    it->returned = match[2];
                    break;
                }
            }
        }
    }
    return calls;
}

// A path as Wine's relay trace quotes a wide string: L"…" with backslashes doubled.
std::string RelayQuoted(const fs::path& file) {
    std::string quoted = "L\"";
    for (char c : WindowsPath(file)) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return quoted + "\"";
}

TEST(WineReplace, KeepsTheInstalledFileAsideThenMovesTheFlushedCopyIn) {
    const ProcessResult relayed = RunWine(
        {"reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/t", "REG_SZ", "/d",
         "KERNEL32.CreateFileW;KERNEL32.FlushFileBuffers;KERNEL32.MoveFileExW;"
         "KERNEL32.MoveFileW;KERNEL32.DeleteFileW;KERNEL32.CloseHandle",
         "/f"});
    ASSERT_EQ(relayed.exitCode, 0) << relayed.err;

    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "old a");
    dir.Publish("a.txt", "new a");
    installed.WriteManifest({"a.txt"});
    const ProcessResult run = installed.RunUpdater({"-u"}, {{"WINEDEBUG", "+relay"}});
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(dir.Installed("a.txt"), "new a");

    const std::string target = RelayQuoted(installed.app() / "a.txt");
    const std::string temporary = RelayQuoted(installed.app() / "a.txtup");
    const std::vector<RelayCall> calls = RelayCalls(run.err);
    ASSERT_FALSE(calls.empty()) << "no relay trace in\n" << run.err.substr(0, 4000);
    std::vector<std::string> events;
    std::string temporaryHandle;
    for (const RelayCall& c : calls) {
        const bool onTarget = c.arguments.find(target) != std::string::npos;
        const bool onTemporary = c.arguments.find(temporary) != std::string::npos;
        if (c.function == "CreateFileW" && onTemporary) {
            temporaryHandle = c.returned;
        } else if (c.function == "CloseHandle" && !temporaryHandle.empty() &&
                   c.arguments.find(temporaryHandle) != std::string::npos) {
            // A later file may get the same handle value.
            temporaryHandle.clear();
        } else if (c.function == "FlushFileBuffers" && !temporaryHandle.empty() &&
                   c.arguments.find(temporaryHandle) != std::string::npos) {
            events.push_back("flush temporary");
        } else if (c.function == "MoveFileExW" && onTemporary && onTarget) {
            // MOVEFILE_REPLACE_EXISTING (1) | MOVEFILE_WRITE_THROUGH (8)
            const std::string flags = c.arguments.substr(c.arguments.rfind(',') + 1);
            events.push_back("move " + std::to_string(std::stoul(flags, nullptr, 16)));
        } else if ((c.function == "DeleteFileW" || c.function == "MoveFileW" ||
                    c.function == "MoveFileExW") && onTarget) {
            events.push_back(c.function + " of the installed file");
        }
    }
    // The copy is flushed once it is written and checked, the installed file is then
    // moved aside (a running or open file can be moved where it cannot be replaced), and
    // the flushed copy is moved in: never a deletion.
    EXPECT_EQ(events, (std::vector<std::string>{"flush temporary",
                                                "MoveFileExW of the installed file", "move 9"}))
        << [&] {
        std::string all;
        for (const RelayCall& c : calls) all += c.function + "(" + c.arguments + ") = " + c.returned + "\n";
        return all;
    }();
}

// The manifest held open for writing by another program (the update interface that wrote
// it, say) is still read: the pass works from its own copy. The manifest itself cannot be
// deleted while it is held, and stays for the next run.
TEST(WineManifest, AManifestHeldOpenForWritingIsStillApplied) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "old a");
    dir.Publish("a.txt", "new a");
    installed.WriteManifest({"a.txt"});

    TempDirectory holderDir("vlto-wine-holder");
    const fs::path holder = holderDir.path() / "hold_file.exe";
    fs::copy_file(kFixtures / "hold_file.exe", holder);
    BackgroundProcess holding({"wine", holder.string(), WindowsPath(dir.manifest()), "600", "write"},
                              WineSession::Environment());
    ASSERT_TRUE(WaitFor([&] { return ReadIfPresent(holder.string() + ".log") == "held\n"; },
                        kChildAppearsTimeout));

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(dir.Installed("a.txt"), "new a");
    EXPECT_EQ(installed.WaitForLog(installed.MainProgramLog()),
              installed.Quoted("Ostrivan.exe") + "\n");
    EXPECT_FALSE(fs::exists(installed.app() / "update_self.pass"));
}

TEST(WineTrace, TheTraceLineReachesTheDebuggerOutput) {
    InstalledApplication installed;
    const ProcessResult run = installed.RunUpdater({"-u"}, {{"WINEDEBUG", "+debugstr"}});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.out, "");
    // Wine escapes the bytes outside ASCII and the backslashes of the path.
    std::string directory;
    for (char c : WindowsPath(installed.app())) directory += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::string expected = "OutputDebugStringA \"\\xb5\\xb1\\xc7\\xb0\\xc2\\xb7\\xbe\\xb6\\xca\\xc7" +
                                 directory + "(main.cpp, Line:" + std::to_string(TraceCallLine()) +
                                 ").\\n\"";
    EXPECT_NE(run.err.find(expected), std::string::npos) << "expected " << expected << "\nin\n"
                                                         << run.err;
}

// Single calls of the platform layer, through platform_probe.exe.
int Probe(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{(kFixtures / "platform_probe.exe").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProcessResult run = RunWine(command);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(run.out.empty()) << run.err;
    return run.out.empty() ? -1 : std::stoi(run.out);
}


// A program run and waited for (the vendor's tool runs minisign so) gets each argument
// as it was given, however it must be quoted on a command line, and its exit code comes back.
TEST(WinePlatform, RunProgramPassesEachArgumentAsItIsAndGivesTheExitCode) {
    TempDirectory root("vlto-wine-run");
    const fs::path written = root.path() / "arguments.txt";
    const std::vector<std::string> arguments = {
        "plain", "two words", "a \"quoted\" one", "", "trailing\\", "C:\\My Folder\\", "back\\\\slash\\\"quote", "tab\there",
        "caf\xC3\xA9"};
    std::vector<std::string> command = {"run", WindowsPath(kFixtures / "platform_probe.exe"),
                                        "arguments", WindowsPath(written)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(Probe(command), 7);
    std::string expected;
    for (const std::string& argument : arguments) expected += "[" + argument + "]\n";
    EXPECT_EQ(ReadFile(written), expected);
    // ERROR_FILE_NOT_FOUND, as CreateProcessW gives it.
    EXPECT_EQ(Probe({"run", "vlto-no-such-program"}), -2);
}

// Wine's moniker reports success for all but the refused connection; each must fail.
TEST(WinePlatform, DownloadSucceedsOnlyForTheWholeResource) {
    TempDirectory root("vlto-wine-download");
    const fs::path served = root.path() / "served";
    WriteFile(served / "whole.bin", std::string(5000, 'w'));
    WriteFile(served / "other.bin", "redirected here");
    HttpServer server(served);
    server.SetRules(R"({
        "missing.bin": {"status": 404, "body": "an error page"},
        "failing.bin": {"status": 500, "body": "an error page"},
        "gone.bin": {"status": 410, "body": "an error page"},
        "cut.bin": {"body_file": ")" + (served / "whole.bin").string() + R"(", "truncate": 100},
        "reset.bin": {"body_file": ")" + (served / "whole.bin").string() + R"(", "reset_after": 100},
        "to_http.bin": {"redirect": ")" + server.Url("other.bin") + R"("},
        "to_file.bin": {"redirect": "file:///etc/hostname"}
    })");
    struct Case {
        std::string url;
        bool succeeds;
        std::string content;  // when it succeeds
    };
    const std::vector<Case> cases{
        {server.Url("whole.bin"), true, std::string(5000, 'w')},
        {server.Url("to_http.bin"), true, "redirected here"},
        {server.Url("missing.bin"), false, ""},
        {server.Url("failing.bin"), false, ""},
        {server.Url("gone.bin"), false, ""},
        {server.Url("cut.bin"), false, ""},
        {server.Url("reset.bin"), false, ""},
        {server.Url("to_file.bin"), false, ""},
        {"http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/whole.bin", false, ""},
    };
    for (const Case& c : cases) {
        const fs::path target = root.path() / "target.bin";
        const int status = Probe({"download", c.url, WindowsPath(target)});
        if (c.succeeds) {
            EXPECT_EQ(status, 0) << c.url;
            EXPECT_EQ(ReadIfPresent(target), c.content) << c.url;
        } else {
            EXPECT_NE(status, 0) << c.url;
        }
        boost::system::error_code ignored;
        fs::remove(target, ignored);
    }
}

// TLS through WinINet: a server whose certificate nothing on the machine trusts is refused
// (ERROR_INTERNET_INVALID_CA), and nothing of its answer is kept.
TEST(WinePlatform, ADownloadFromAnUntrustedTlsServerIsRefused) {
    if (const std::string why = TlsServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDirectory root("vlto-wine-tls");
    WriteFile(root.path() / "served" / "a.bin", "served over TLS");
    TlsServer server(root.path() / "served");
    const fs::path target = root.path() / "target.bin";
    EXPECT_EQ(Probe({"download", server.Url("a.bin"), WindowsPath(target)}), 12045);
    EXPECT_NE(ReadIfPresent(target), "served over TLS");
}

// The Windows exe and the Windows check name the cause of a release they cannot take as
// the Linux build does, in WinINet's terms where the engine is the cause: a 404 with its
// URL, and a self-signed certificate with WinINet's error in words.
TEST(WineReport, TheReportAndTheCheckNameTheCause) {
    struct Cause {
        const char* name;
        bool tls;
        const char* says;  // in the report's failed index line and the check's problem
    };
    const Cause causes[] = {
        {"index not found", false,
         "update_index cannot be downloaded: the server answered HTTP 404 for http://127.0.0.1:"},
        {"self-signed certificate", true,
         "the server's TLS certificate is refused: not trusted, not for the server's name, or out "
         "of date: the certificate's issuer is not trusted (WinINet error 12045) (https://"},
    };
    for (const Cause& cause : causes) {
        SCOPED_TRACE(cause.name);
        if (cause.tls) {
            if (const std::string why = TlsServer::Unavailable(); !why.empty()) {
                std::cout << "skipped: " << why << "\n";
                continue;
            }
        }
        InstalledApplication installed;
        AppDirectory& dir = installed.dir();
        dir.Install("a.txt", "old a");
        dir.Publish("a.txt", "new a");
        std::unique_ptr<TlsServer> tls;
        std::string base = dir.server().Url();
        if (cause.tls) {
            tls = std::make_unique<TlsServer>(dir.release());
            base = tls->Url();
        } else {
            fs::remove(dir.release() / "update_index");
        }
        WriteWithRealWriter({base, "a.txt"}, dir.manifest());
        ASSERT_FALSE(installed.RunUpdater({"-u"}).timedOut);
        const std::string report = ReadIfPresent(dir.app() / "update_report");
        EXPECT_NE(report.find(std::string("failed\tindex\tupdate_index\t") + cause.says),
                  std::string::npos)
            << report;
        EXPECT_EQ(dir.Installed("a.txt"), "old a");

        const ProcessResult checked =
            RunWine({(kWin32Build / "vlto_manifest.exe").string(), "check", "--key",
                     WindowsPath(dir.key().publicKeyFile()), base});
        ASSERT_FALSE(checked.timedOut);
        EXPECT_EQ(checked.exitCode, 1) << checked.out << checked.err;
        EXPECT_NE(checked.out.find(std::string("problem: ") + cause.says), std::string::npos)
            << checked.out;
    }
}

// A batch through DownloadAll, as platform_probe prints it.
struct BatchRun {
    int engine = -1;
    std::map<std::size_t, std::vector<int>> finished;  // id -> every status reported for it
    std::size_t mostOpen = 0;
    long overlaps = -1;
    long connects = -1;  // connection handles the engine opened
    int startedWhileHeld = -1;  // a held batch's other targets once its first Finished went on
};

BatchRun ProbeBatch(const std::vector<std::string>& triples, const std::string& kind = "batch") {
    std::vector<std::string> command{(kFixtures / "platform_probe.exe").string(), kind};
    command.insert(command.end(), triples.begin(), triples.end());
    const ProcessResult run = RunWine(command);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    BatchRun batch;
    std::istringstream out(run.out);
    out >> batch.engine;
    for (std::string word; out >> word;) {
        if (word == "finished") {
            std::size_t id = 0;
            int status = 0;
            out >> id >> status;
            batch.finished[id].push_back(status);
        } else if (word == "most_open") {
            out >> batch.mostOpen;
        } else if (word == "overlaps") {
            out >> batch.overlaps;
        } else if (word == "connects") {
            out >> batch.connects;
        } else if (word == "started_while_held") {
            out >> batch.startedWhileHeld;
        }
    }
    return batch;
}

// Many transfers side by side: no more at the server at once than one server is allowed
// connections, none stretched or failed by another, each with its own outcome, and no
// target beyond its bound.
TEST(WinePlatform, ABatchKeepsItsBoundsAndEachTransfersOutcome) {
    TempDirectory root("vlto-wine-batch");
    const fs::path served = root.path() / "served";
    const fs::path got = root.path() / "got";
    fs::create_directories(got);
    WriteFile(served / "whole.bin", std::string(5000, 'w'));
    WriteFile(served / "large.bin", std::string(5001, 'l'));
    WriteFile(served / "silent.bin", "never sent");
    WriteFile(served / "dripping.bin", std::string(1000, 'd'));
    HttpServer server(served);
    std::string rules = R"({
        "failing.bin": {"status": 500, "body": "an error page"},
        "missing.bin": {"status": 404, "body": "an error page"},
        "cut.bin": {"body_file": ")" + (served / "whole.bin").string() + R"(", "truncate": 100},
        "endless.bin": {"endless": true},
        "silent.bin": {"delay": 3600},
        "dripping.bin": {"drip": 1, "every": 2},
        "to_file.bin": {"redirect": "file:///etc/hostname"})";
    struct Case {
        std::string name;
        std::uint64_t maxBytes;
        bool succeeds;
        std::string content;  // when it succeeds
    };
    std::vector<Case> cases{
        {"failing.bin", 1000, false, ""},   {"missing.bin", 1000, false, ""},
        {"cut.bin", 100000, false, ""},     {"endless.bin", 100000, false, ""},
        {"large.bin", 5000, false, ""},     {"silent.bin", 100000, false, ""},
        {"dripping.bin", 100000, false, ""}, {"to_file.bin", 1000, false, ""},
        {"whole.bin", 5000, true, std::string(5000, 'w')},
    };
    // Answers held until the server has served as many requests at once as one server is
    // allowed connections, however slowly the engine's threads reach it (the gate opens
    // after 30 s all the same), then after a little wait, so that the transfers overlap.
    const std::string gate = std::to_string(platform::kMaxConnectionsPerServer);
    for (int i = 0; i < 40; ++i) {
        const std::string name = "file" + std::to_string(i) + ".txt";
        const std::string content = "content of " + name + std::string(static_cast<std::size_t>(i) * 100, '.');
        WriteFile(served / name, content);
        rules += ",\"" + name + R"(": {"gate": )" + gate + R"(, "seconds": 30, "delay": 0.3})";
        cases.push_back({name, 100000, true, content});
    }
    server.SetRules(rules + "}");
    std::vector<std::string> triples;
    for (const Case& c : cases) {
        triples.push_back(server.Url(c.name));
        triples.push_back(WindowsPath(got / c.name));
        triples.push_back(std::to_string(c.maxBytes));
    }

    const BatchRun batch = ProbeBatch(triples);
    EXPECT_EQ(batch.engine, 0);
    EXPECT_EQ(batch.overlaps, 0);
    EXPECT_LE(batch.mostOpen, platform::kMaxTransfersInFlight);
    // The documented bound: up to 8 transfers side by side.
    EXPECT_EQ(server.MostRequestsAtOnce(), 8);
    EXPECT_EQ(platform::kMaxConnectionsPerServer, 8u);
    ASSERT_EQ(batch.finished.size(), cases.size());
    for (std::size_t id = 0; id < cases.size(); ++id) {
        const Case& c = cases[id];
        const auto found = batch.finished.find(id);
        ASSERT_NE(found, batch.finished.end()) << c.name;
        ASSERT_EQ(found->second.size(), 1u) << c.name;
        if (c.succeeds) {
            EXPECT_EQ(found->second.front(), 0) << c.name;
            EXPECT_EQ(ReadIfPresent(got / c.name), c.content) << c.name;
        } else {
            EXPECT_NE(found->second.front(), 0) << c.name;
            // Whatever a failed transfer leaves stays within its bound.
            EXPECT_LE(ReadIfPresent(got / c.name).size(), c.maxBytes) << c.name;
        }
    }
}

// The caller's work on a file that arrived (its digest, its copy, its flush) may take as
// long as a transfer: held in the queue's first Finished until as many other targets exist
// as one server is allowed connections, the batch goes on starting transfers meanwhile,
// and each request still ends once, the queue never entered twice at once.
TEST(WinePlatform, TransfersStartWhileTheQueueWorksOnAFileThatArrived) {
    TempDirectory root("vlto-wine-held");
    const fs::path served = root.path() / "served";
    const fs::path got = root.path() / "got";
    fs::create_directories(got);
    HttpServer server(served);
    std::vector<std::string> triples;
    const std::size_t count = 3 * platform::kMaxConnectionsPerServer;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "file" + std::to_string(i) + ".txt";
        WriteFile(served / name, "content of " + name);
        triples.insert(triples.end(), {server.Url(name), WindowsPath(got / name), "1000"});
    }

    const BatchRun batch = ProbeBatch(triples, "held-batch");
    EXPECT_EQ(batch.engine, 0);
    EXPECT_EQ(batch.overlaps, 0);
    // Those running when the first one ended are one fewer than the connections.
    EXPECT_GE(batch.startedWhileHeld, static_cast<int>(platform::kMaxConnectionsPerServer))
        << "no transfer started while the queue worked on the file that arrived";
    ASSERT_EQ(batch.finished.size(), count);
    for (std::size_t id = 0; id < count; ++id) {
        ASSERT_EQ(batch.finished.at(id), std::vector<int>{0}) << id;
        EXPECT_EQ(ReadIfPresent(got / ("file" + std::to_string(id) + ".txt")),
                  "content of file" + std::to_string(id) + ".txt");
    }
}

// Each transfer thread keeps its connection handle from one request to the next: a batch
// of many small files opens no more of them than there are threads, where a handle of its
// own for every request would open one each (WinINet keeps the sockets themselves in a pool
// of the session, so the server sees no more connections either way).
TEST(WinePlatform, ABatchKeepsEachThreadsConnection) {
    TempDirectory root("vlto-wine-connections");
    const fs::path served = root.path() / "served";
    const fs::path got = root.path() / "got";
    fs::create_directories(got);
    std::vector<std::string> triples;
    constexpr int kFiles = 64;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        WriteFile(served / name, "file " + std::to_string(i));
        triples.push_back("");  // the URL, once the server runs
        triples.push_back(WindowsPath(got / name));
        triples.push_back("1000");
    }
    HttpServer server(served);
    for (int i = 0; i < kFiles; ++i) triples[static_cast<std::size_t>(i) * 3] = server.Url("f" + std::to_string(i) + ".bin");

    const BatchRun batch = ProbeBatch(triples);
    EXPECT_EQ(batch.engine, 0);
    ASSERT_EQ(batch.finished.size(), static_cast<std::size_t>(kFiles));
    for (const auto& [id, statuses] : batch.finished) EXPECT_EQ(statuses, std::vector<int>{0}) << id;
    EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(kFiles));
    EXPECT_GE(batch.connects, 1);
    EXPECT_LE(batch.connects, static_cast<long>(platform::kMaxConnectionsPerServer));
    EXPECT_LE(server.Connections(), static_cast<int>(platform::kMaxConnectionsPerServer));
}

// The numbers a probe command prints on its one line.
std::vector<int> ProbeNumbers(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{(kFixtures / "platform_probe.exe").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProcessResult run = RunWine(command);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<int> numbers;
    std::istringstream out(run.out);
    for (int number = 0; out >> number;) numbers.push_back(number);
    return numbers;
}

// One command of the platform probe in a fresh directory, and the numbers it prints: the
// result of each call it makes. `arrange` fills the directory and gives the command;
// `after` checks what the directory holds afterwards.
struct ProbeCase {
    const char* name;
    std::function<std::vector<std::string>(const fs::path& root)> arrange;
    std::vector<int> printed;
    std::function<void(const fs::path& root)> after = [](const fs::path&) {};
};

VLTO_PRINTS_ITS_NAME(ProbeCase)

class ProbeCall : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeCall, PrintsWhatEachCallReturned) {
    TempDirectory root("vlto-wine-probe");
    EXPECT_EQ(ProbeNumbers(GetParam().arrange(root.path())), GetParam().printed);
    GetParam().after(root.path());
}

INSTANTIATE_TEST_SUITE_P(
    Wine, ProbeCall,
    ::testing::Values(
        // A copy handed to the flushing threads whose flush fails is not durable:
        // MakeDurable returns the flush's own error (ERROR_IO_DEVICE, as the probe makes
        // every flush fail).
        ProbeCase{"AFailedFlushOnTheFlushingThreadsIsReturned",
                  [](const fs::path& root) {
                      WriteFile(root / "from.bin", "to be flushed");
                      return std::vector<std::string>{"failing-flush", WindowsPath(root / "from.bin"),
                                                      WindowsPath(root / "to.bin")};
                  },
                  {0, 1117}},
        // A file made again at a name whose earlier file the threads flushed has not been
        // flushed itself: its rename flushes it first.
        ProbeCase{"AFileMadeAgainAtAFlushedNameIsFlushedBeforeItsRename",
                  [](const fs::path& root) {
                      WriteFile(root / "from.bin", "flushed by the threads");
                      return std::vector<std::string>{"flush-made-again",
                                                      WindowsPath(root / "from.bin"), WindowsPath(root)};
                  },
                  {0, 1},
                  [](const fs::path& root) { EXPECT_EQ(ReadIfPresent(root / "b"), "made again"); }},
        // The directories the pass keeps open are let go before another program starts,
        // which may remove them at once, and before a tree of them is removed. Under Wine,
        // as on Windows, a directory removed while a handle to it is open stays until that
        // handle is closed.
        ProbeCase{"KeptDirectoriesAreLetGoBeforeAnotherProgramStarts",
                  [](const fs::path& root) {
                      return std::vector<std::string>{"kept-then-start", WindowsPath(root)};
                  },
                  {0, 0},
                  [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / "held")); }},
        ProbeCase{"KeptDirectoriesAreLetGoWhenTheirTreeIsRemoved",
                  [](const fs::path& root) {
                      return std::vector<std::string>{"kept-then-remove", WindowsPath(root)};
                  },
                  {0, 0}}),
    CaseName());

TEST(WinePlatform, InputFileOpensFilesButNotDirectories) {
    TempDirectory root("vlto-wine-open");
    WriteFile(root.path() / "file.txt", "text");
    fs::create_directories(root.path() / "directory");
    EXPECT_EQ(Probe({"open", WindowsPath(root.path() / "file.txt")}), 0);
    EXPECT_NE(Probe({"open", WindowsPath(root.path() / "directory")}), 0);
    EXPECT_EQ(Probe({"open", WindowsPath(root.path() / "absent.txt")}), 2);  // ERROR_FILE_NOT_FOUND
    // A device is no file on a disk, though it opens and reads: ERROR_INVALID_PARAMETER.
    EXPECT_EQ(Probe({"open", "NUL"}), 87);
    EXPECT_EQ(Probe({"open", "\\\\.\\NUL"}), 87);
}

// A directory not made yet holds no name: the pass's choice of free names takes that from
// the failed listing (ERROR_PATH_NOT_FOUND here) instead of a status query per name; the
// probe's status queries all fail, so a name it queried would come out taken.
TEST(WinePlatform, FreeNamesTakeAMissingDirectoryFromItsListing) {
    TempDirectory root("vlto-wine-free-names");
    WriteFile(root.path() / "kept" / "a.txt", "kept");
    EXPECT_EQ(Probe({"free-name", WindowsPath(root.path() / "missing" / "a.txt")}), 1);
    EXPECT_EQ(Probe({"free-name", WindowsPath(root.path() / "missing" / "deeper" / "a.txt")}), 1);
    EXPECT_EQ(Probe({"free-name", WindowsPath(root.path() / "kept" / "b.txt")}), 1);
    EXPECT_EQ(Probe({"free-name", WindowsPath(root.path() / "kept" / "a.txt")}), 0);
}

// The real writer against the tests' writer, which the Linux suites use, and against the
// files it wrote before (tests/data/real_writer): byte for byte the same, for the strings
// that text mode and byte 0x1A make hard.
TEST(WineRealWriter, WritesWhatTheTestsWriterWritesAndTheStoredFilesHold) {
    const std::string base = "http://127.0.0.1:8080/release/";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"ascii.update_self", {base, "Ostrivan.exe", "data\\pack.dat", "plugins/extra.dll"}},
        {"u4e1a.update_self", {base, "\xE4\xB8\x9A\xE5\x8A\xA1.txt"}},  // 业务: bytes 1A 4E
        {"u0d0a.update_self", {base, "\xE0\xB4\x8A.txt"}},                // ഊ: bytes 0A 0D
        {"surrogate_pair.update_self", {base, "\xF0\x9F\x98\x80\\x.txt"}},  // U+1F600
        {"base_only.update_self", {base}},
    };
    TempDirectory scratch("vlto-wine-writer");
    for (const auto& [stored, list] : cases) {
        const fs::path output = scratch.path() / stored;
        WriteWithRealWriter(list, output);
        std::vector<std::u16string> strings;
        for (const std::string& text : list) strings.push_back(manifest::Utf16FromUtf8(text));
        const std::string written = ReadFile(output);
        EXPECT_EQ(written, manifest::ManifestBytes(strings)) << stored;
        EXPECT_EQ(written, ReadFile(fs::path(VLTO_TEST_DATA_DIR) / "real_writer" / stored)) << stored;
    }
}

// A console program that a window program starts gets a console, and a window, of its
// own; the updater gives them up at once, so nothing shows on the screen. Started by a
// console program, it shares that program's console, which stays. The launchers
// (tests/win32/console_launcher.cpp) look when told to: once the pass waits for an index
// whose answer stalls until they have looked.
class WineConsole : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* launcher : {"gui_launcher.exe", "console_launcher.exe"})
            fs::copy_file(kFixtures / launcher, launchers_.path() / launcher);
        AppDirectory& dir = installed_.dir();
        dir.Publish("a.txt", "new a");
        dir.server().SetRules(R"({"update_index": {"stall_after": 0, "seconds": 3600, "until_file": ")" +
                              released_.string() + R"("}})");
        installed_.WriteManifest({"a.txt"});
    }

    std::string Launcher(const char* name) const { return WindowsPath(launchers_.path() / name); }
    std::string LogOf(const char* name) const {
        return ReadIfPresent(launchers_.path() / (std::string(name) + ".log"));
    }
    std::string Updater() const { return WindowsPath(installed_.app() / "vlto_updater.exe"); }

    // Runs `command` under Wine; once the pass asks for its index, tells each launcher of
    // `looks` to look, expecting that many console windows, and lets the index's answer
    // go once every one of them has looked. True when the run ended within its bound.
    bool RunLooking(const std::vector<std::string>& command,
                    const std::vector<std::pair<const char*, int>>& looks) {
        std::vector<std::string> argv{"wine"};
        argv.insert(argv.end(), command.begin(), command.end());
        BackgroundProcess run(argv, WineSession::Environment());
        const HttpServer& server = installed_.dir().server();
        const bool asked = WaitFor(
            [&] {
                for (const std::string& request : server.Requests())
                    if (request.find("update_index") != std::string::npos) return true;
                return false;
            },
            kChildAppearsTimeout);
        EXPECT_TRUE(asked) << "the pass never asked for its index";
        for (const auto& [launcher, windows] : looks) {
            const fs::path look = launchers_.path() / (std::string(launcher) + ".look");
            WriteFile(look.string() + ".new", std::to_string(windows));
            fs::rename(look.string() + ".new", look);
        }
        // A launcher counts the windows for up to 30 s before it records what it saw.
        const bool looked = WaitFor(
            [&] {
                for (const auto& look : looks)
                    if (LogOf(look.first).find("console windows ") == std::string::npos) return false;
                return true;
            },
            kChildAppearsTimeout);
        EXPECT_TRUE(looked) << "a launcher never recorded its look";
        WriteFile(released_, "");
        return run.WaitForExit(kWineRunTimeout);
    }

    TempDirectory launchers_{"vlto-wine-console"};
    fs::path released_ = launchers_.path() / "released";
    InstalledApplication installed_;
};

TEST_F(WineConsole, StartedByAWindowProgramTheUpdaterGivesUpItsOwnConsole) {
    ASSERT_TRUE(RunLooking({Launcher("gui_launcher.exe"), Updater(), "-u"}, {{"gui_launcher.exe", 0}}));
    const std::string log = LogOf("gui_launcher.exe");
    EXPECT_NE(log.find("program's console no\n"), std::string::npos) << log;
    EXPECT_NE(log.find("console windows 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("program exit 0\n"), std::string::npos) << log;
}

TEST_F(WineConsole, StartedByAConsoleProgramTheUpdaterKeepsTheSharedConsole) {
    // The console program gets its console, and its window, from the window program.
    ASSERT_TRUE(RunLooking({Launcher("gui_launcher.exe"), Launcher("console_launcher.exe"), Updater(), "-u"},
                           {{"gui_launcher.exe", 1}, {"console_launcher.exe", 1}}));
    const std::string outer = LogOf("gui_launcher.exe");
    EXPECT_NE(outer.find("program's console yes\n"), std::string::npos) << outer;
    EXPECT_NE(outer.find("console windows 1\n"), std::string::npos) << outer;
    // The updater is still attached to the console program's console. (Wine may count a
    // process of its own there too, now and then.)
    const std::string inner = LogOf("console_launcher.exe");
    EXPECT_NE(inner.find("program attached yes\n"), std::string::npos) << inner;
    EXPECT_NE(inner.find("program exit 0\n"), std::string::npos) << inner;
}

// The vendor's check of a release with the Windows tool: the folder through its file:
// URL (file:///Z:/… under Wine) and the server, fetched by the Windows download code.
TEST(WineReleaseCheck, TheWindowsToolChecksAReleaseAsTheWindowsUpdaterFetchesIt) {
    AppDirectory dir;
    dir.Publish("a.txt", "new a");
    dir.Publish("sub dir/b.txt", "new b");
    const std::string tool = (kWin32Build / "vlto_manifest.exe").string();
    const std::string key = WindowsPath(dir.key().publicKeyFile());
    for (const std::string& base : {WindowsPath(dir.release()), dir.server().Url()}) {
        SCOPED_TRACE(base);
        const ProcessResult checked = RunWine({tool, "check", "--key", key, base});
        ASSERT_FALSE(checked.timedOut);
        EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("2 files, 10 bytes; every file as the index gives it"),
                  std::string::npos)
            << checked.out;
    }
    EXPECT_NE(RunWine({tool, "check", "--key", key, WindowsPath(dir.release())})
                  .out.find("checked file:///Z:/"),
              std::string::npos);

    WriteFile(dir.release() / "a.txt", "NEW a");
    const ProcessResult changed =
        RunWine({tool, "check", "--key", key, WindowsPath(dir.release())});
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_NE(changed.out.find("problem: a.txt: has SHA-256 "), std::string::npos) << changed.out;
}

// The transfer contract (support/transfer_contract.hpp) against the Windows engine, as one
// batch through platform_probe.exe: the same rows, and each refusal as its Windows code.
TEST(WineTransferContract, EveryRowEndsAsTheContractSays) {
    TempDirectory root("vlto-wine-contract");
    const fs::path served = root.path() / "served";
    const fs::path local = root.path() / "local";
    const fs::path got = root.path() / "got";
    fs::create_directories(served);
    fs::create_directories(local);
    fs::create_directories(got);
    HttpServer server(served);
    const std::vector<ContractRow> rows = TransferContract(server, served, local, [](const fs::path& file) {
        std::string url = "file:///" + WindowsPath(file);
        for (char& c : url)
            if (c == '\\') c = '/';
        return url;
    });
    std::vector<std::string> command{(kFixtures / "platform_probe.exe").string(), "timed-batch"};
    for (const ContractRow& row : rows) {
        command.push_back(row.url);
        command.push_back(WindowsPath(got / row.name));
        command.push_back(std::to_string(row.maxBytes));
        command.push_back(row.wallTime ? std::to_string(row.wallTime->count()) : "-");
    }
    const ProcessResult run = RunWine(command);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::cout << "the contract's batch took " << run.seconds << " s under Wine\n";
    std::istringstream out(run.out);
    int engine = -1;
    out >> engine;
    EXPECT_EQ(engine, 0);
    std::map<std::size_t, std::vector<int>> finished;
    for (std::string word; out >> word;) {
        if (word != "finished") continue;
        std::size_t id = 0;
        int status = 0;
        out >> id >> status;
        finished[id].push_back(status);
    }
    for (std::size_t id = 0; id < rows.size(); ++id) {
        const auto found = finished.find(id);
        ASSERT_NE(found, finished.end()) << rows[id].name;
        ASSERT_EQ(found->second.size(), 1u) << rows[id].name;
        ExpectRowHeld(rows[id], found->second.front(), true, got / rows[id].name);
        ExpectRangesAsked(rows[id], server);
    }
}

// A download goes only into a file on a disk: a device such as NUL is refused
// (ERROR_INVALID_PARAMETER) before anything is fetched.
TEST(WineTransferContract, ADeviceIsNoDownloadTarget) {
    TempDirectory root("vlto-wine-device");
    WriteFile(root.path() / "served" / "a.bin", "for a file");
    HttpServer server(root.path() / "served");
    EXPECT_EQ(Probe({"download", server.Url("a.bin"), "NUL"}), 87);
    // The device namespace has no directory to make a new file in: refused before anything
    // is opened.
    EXPECT_NE(Probe({"download", server.Url("a.bin"), "\\\\.\\NUL"}), 0);
    EXPECT_TRUE(server.Requests().empty());
}

// While a checked copy is read back, nobody else may write it: what the check passes is
// what stays.
TEST(WineTransferContract, ACheckedCopyCannotBeWrittenWhileItIsReadBack) {
    TempDirectory root("vlto-wine-checked-copy");
    WriteFile(root.path() / "from.bin", std::string(200000, 'c'));
    std::vector<std::string> command{(kFixtures / "platform_probe.exe").string(), "copy-checked",
                                     WindowsPath(root.path() / "from.bin"), WindowsPath(root.path() / "to.bin")};
    const ProcessResult run = RunWine(command);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream out(run.out);
    int copied = -1;
    int writable = -1;
    out >> copied >> writable;
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(writable, 0) << "another handle could write the copy while it was read back";
    EXPECT_EQ(ReadIfPresent(root.path() / "to.bin"), std::string(200000, 'c'));
}

// Over https, the certificate must be for the name asked for and within its dates, even
// when the system trusts it: WinINet refuses both (ERROR_INTERNET_SEC_CERT_CN_INVALID,
// ERROR_INTERNET_SEC_CERT_DATE_INVALID) unless told to ignore them, and nothing is kept.
// Both certificates are trusted the way the system's programs trust any, through the
// system's CA bundle in a private mount namespace.
TEST(WineTransferContract, CertificateNameAndDateErrorsAreRefused) {
    if (const std::string why = TrustingUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = MissingTool("openssl", "openssl"); !why.empty()) GTEST_SKIP() << why;
    TempDirectory root("vlto-wine-certificates");
    WriteFile(root.path() / "served" / "a.bin", "served over TLS");
    const auto [valid, validKey] = LocalhostCertificate(root.path() / "valid", false);
    const auto [expired, expiredKey] = LocalhostCertificate(root.path() / "expired", true);
    HttpServer good(root.path() / "served", valid, validKey, "localhost");
    HttpServer old(root.path() / "served", expired, expiredKey, "localhost");
    const fs::path bundle = root.path() / "bundle.pem";
    WriteFile(bundle, ReadFile(kSystemCaBundle) + ReadFile(valid) + ReadFile(expired));
    const std::string otherName = "https://127.0.0.1:" + std::to_string(good.port()) + "/a.bin";

    struct Case {
        std::string url;
        int status;
    };
    for (const Case& c : {Case{good.Url("a.bin"), 0}, Case{otherName, 12038}, Case{old.Url("a.bin"), 12037}}) {
        const fs::path target = root.path() / "target.bin";
        ProcessOptions options;
        options.environment = WineSession::Environment();
        options.timeout = kWineRunTimeout;
        const ProcessResult run = RunTrusting(
            bundle, {"wine", (kFixtures / "platform_probe.exe").string(), "download", c.url, WindowsPath(target)},
            options);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.empty() ? -1 : std::stoi(run.out), c.status) << c.url;
        EXPECT_EQ(ReadIfPresent(target) == "served over TLS", c.status == 0) << c.url;
        boost::system::error_code ignored;
        fs::remove(target, ignored);
    }
}

// Nothing a download brings is written to the Internet cache, where another program, or a
// later download, could find it.
TEST(WineTransferContract, NothingIsWrittenToTheInternetCache) {
    TempDirectory root("vlto-wine-cache");
    WriteFile(root.path() / "served" / "a.bin", "not for the cache");
    HttpServer server(root.path() / "served");
    const fs::path target = root.path() / "a.bin";
    ASSERT_EQ(Probe({"download", server.Url("a.bin"), WindowsPath(target)}), 0);
    EXPECT_EQ(ReadIfPresent(target), "not for the cache");
    EXPECT_EQ(Probe({"cached", server.Url("a.bin")}), 0);
}

// The resume bounds of the shared policy as the Windows engine keeps them, with the values
// the documentation gives: a download cut every time is asked again three times, after 0.5 s, 1 s
// and 2 s, and a connection silent for 10 s is given up for a new one. Only the lower side
// of each wait is judged: a busy machine makes waits longer, never shorter.
TEST(WineTransferContract, ResumesKeepTheDocumentedCountAndWaits) {
    TempDirectory root("vlto-wine-resume-bounds");
    const fs::path served = root.path() / "served";
    const std::string body(5000, 'r');
    WriteFile(served / "cut.bin", body);
    WriteFile(served / "quiet.bin", body);
    HttpServer server(served);
    server.SetRules(R"({
        "cut.bin": {"truncate": 100},
        "quiet.bin": {"stall_after": 1000, "seconds": 3600, "times": 1}
    })");
    auto cut = std::async(std::launch::async, [&] {
        return RunWine({(kFixtures / "platform_probe.exe").string(), "download", server.Url("cut.bin"),
                        WindowsPath(root.path() / "cut.bin")});
    });
    EXPECT_EQ(Probe({"download", server.Url("quiet.bin"), WindowsPath(root.path() / "quiet.bin")}), 0);
    EXPECT_EQ(ReadIfPresent(root.path() / "quiet.bin"), body);
    EXPECT_EQ(server.ClientsLeftDuringStall(), std::vector<std::string>{"quiet.bin"});
    for (const double seconds : server.SecondsBeforeClientsLeft()) EXPECT_GE(seconds, 10.0);

    const ProcessResult cutRun = cut.get();
    EXPECT_EQ(std::stoi(cutRun.out.empty() ? "-1" : cutRun.out), 12030) << cutRun.err;
    const std::vector<std::string> requests = server.Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/cut.bin"), 4);
    std::vector<std::string> cutRanges;
    for (const std::string& range : server.RangesAsked())
        if (range.rfind("cut.bin ", 0) == 0) cutRanges.push_back(range);
    EXPECT_EQ(cutRanges, (std::vector<std::string>(3, "cut.bin bytes=100-")));
    EXPECT_GE(cutRun.seconds, 0.5 + 1 + 2);
}

// A file: URL that names a file on a network share is refused (ERROR_BAD_NETPATH) and
// nothing of it is read, though the share is there: Wine serves \\SERVER\SHARE from the
// prefix's dosdevices/unc/SERVER/SHARE.
TEST(WineTransferContract, AFileOnANetworkShareIsRefused) {
    TempDirectory root("vlto-wine-share");
    WriteFile(root.path() / "share" / "a.bin", "on a share");
    const fs::path server = fs::path(WineSession::Environment().at("WINEPREFIX")) / "dosdevices" / "unc" /
                            ("vlto-" + std::to_string(getpid()));
    fs::create_directories(server);
    struct Unshared {
        fs::path server;
        ~Unshared() {
            boost::system::error_code ignored;
            fs::remove_all(server, ignored);
        }
    } unshared{server};
    fs::create_directory_symlink(root.path() / "share", server / "share");
    const std::string share = "vlto-" + std::to_string(getpid()) + "/share/a.bin";
    // The share itself is there for programs to read.
    EXPECT_EQ(Probe({"open", "\\\\" + share.substr(0, share.find('/')) + "\\share\\a.bin"}), 0);
    for (const std::string& url : {"file://" + share, "file:////" + share}) {
        const fs::path target = root.path() / "got.bin";
        EXPECT_EQ(Probe({"download", url, WindowsPath(target)}), 53) << url;
        EXPECT_NE(ReadIfPresent(target), "on a share") << url;
    }
}

// A link at a name the pass writes: a symbolic link (Wine shows the Unix one as the file it
// leads to) and a hard link, each to a file outside the application. Each is replaced by a
// file of the pass's own, the outside file keeps its bytes, and the update installs.
TEST(WineLinks, ALinkAtANameThePassWritesIsNeverWrittenThrough) {
    const struct {
        const char* file;
        bool hard;
    } cases[] = {
        {"update/update_index", false},
        {"update/update_index.minisig", true},
        {"update/a.txt", false},
        {"update_backup/a.txt", true},
        {"update_sequence.new", false},
        {"update_self.pass", true},
        {"update_lock", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        InstalledApplication installed;
        AppDirectory& dir = installed.dir();
        const fs::path outside = dir.release().parent_path() / "outside.txt";
        WriteFile(outside, "the outside file's own bytes");
        dir.Install("a.txt", "old a");
        dir.Publish("a.txt", "new a");
        installed.WriteManifest({"a.txt"});
        const fs::path name = installed.app() / c.file;
        fs::create_directories(name.parent_path());
        if (c.hard) {
            fs::create_hard_link(outside, name);
        } else {
            fs::create_symlink(outside, name);
        }

        const ProcessResult run = installed.RunUpdater({"-u"});
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(ReadFile(outside), "the outside file's own bytes");
        EXPECT_EQ(dir.Installed("a.txt"), "new a");
        EXPECT_EQ(dir.Installed("update_backup/a.txt"), "old a");
        EXPECT_EQ(dir.Installed("update_sequence"), "1\n");
        if (fs::exists(fs::symlink_status(name))) {
            EXPECT_EQ(fs::symlink_status(name).type(), fs::regular_file);
            EXPECT_FALSE(fs::equivalent(name, outside));
        }
        EXPECT_EQ(installed.WaitForLog(installed.MainProgramLog()),
                  installed.Quoted("Ostrivan.exe") + "\n");
    }
}

// The lock held by another process is a sharing violation on Windows: that is the lock
// held elsewhere, not a failure. A pass finding it so does nothing and starts nothing.
TEST(WineLock, ALockFileHeldByAnotherProcessIsALockHeldElsewhere) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "old a");
    dir.Publish("a.txt", "new a");
    installed.WriteManifest({"a.txt"});
    const fs::path lock = installed.app() / "update_lock";
    EXPECT_EQ(Probe({"lock", WindowsPath(lock)}), 0);

    TempDirectory holderDir("vlto-wine-holder");
    const fs::path holder = holderDir.path() / "hold_file.exe";
    fs::copy_file(kFixtures / "hold_file.exe", holder);
    BackgroundProcess holding({"wine", holder.string(), WindowsPath(lock), "600"},
                              WineSession::Environment());
    ASSERT_TRUE(WaitFor([&] { return ReadIfPresent(holder.string() + ".log") == "held\n"; },
                        kChildAppearsTimeout));
    EXPECT_EQ(Probe({"lock", WindowsPath(lock)}), -1);

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(dir.Installed("a.txt"), "old a");
    EXPECT_TRUE(fs::exists(dir.manifest()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ReadIfPresent(installed.MainProgramLog()), "");
    EXPECT_EQ(ReadIfPresent(installed.UpdateInterfaceLog()), "");
}

// A directory at the lock's name is nobody's lock: it is renamed away beside the lock's
// name, the lock is made, and the pass runs.
TEST(WineLock, ADirectoryAtTheLocksNameIsRenamedAwayAndThePassRuns) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "old a");
    dir.Publish("a.txt", "new a");
    installed.WriteManifest({"a.txt"});
    fs::create_directories(installed.app() / "update_lock" / "inside");

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(dir.Installed("a.txt"), "new a");
    EXPECT_FALSE(fs::exists(dir.manifest()));
    EXPECT_TRUE(fs::is_regular_file(installed.app() / "update_lock"));
    EXPECT_TRUE(fs::is_directory(installed.app() / "update_lock.refused" / "inside"));
}

// A journal that the updater's own user did not write, or that others may write, is set
// aside and never acted on, in a directory where every local user may make names: it
// names the update interface with an aside file of the other user's, and a.txt as added.
TEST(WineRecovery, AJournalTheUpdatersUserDidNotWriteIsSetAside) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user is played through setpriv, as root";
    const struct {
        const char* name;
        bool anotherUser;  // else root's file that anyone may write
    } cases[] = {{"AnotherUsersFile", true}, {"WritableByOthers", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledApplication installed;
        AppDirectory& dir = installed.dir();
        dir.Install("a.txt", "old a");
        dir.Publish("a.txt", "new a");
        installed.WriteManifest({"a.txt"});
        const fs::path app = installed.app();
        fs::permissions(app.parent_path(), fs::perms(0755));
        fs::permissions(app, fs::perms(01777));
        const std::string journal =
            "vlto-update-journal 1\nsequence 9\nprevious -\n0 0 vlto_update_ui.exe\n0 - a.txt\n";
        const fs::path planted = app.parent_path() / "planted";
        WriteFile(planted, journal);
        WriteFile(app.parent_path() / "program", "the other user's program");
        fs::permissions(planted, fs::perms(0644));
        fs::permissions(app.parent_path() / "program", fs::perms(0644));
        const std::string script = "cp '" + (app.parent_path() / "program").string() + "' '" +
                                   (app / "vlto_update_ui.exeold").string() + "'" +
                                   (c.anotherUser ? " && cp '" + planted.string() + "' '" +
                                                        (app / "update_journal").string() + "'"
                                                  : std::string());
        ASSERT_EQ(RunProcess({"setpriv", "--reuid=12345", "--regid=12345", "--clear-groups", "sh",
                              "-c", script})
                      .exitCode,
                  0);
        if (!c.anotherUser) {
            fs::copy_file(planted, app / "update_journal");
            fs::permissions(app / "update_journal", fs::perms(0666));
        }
        const std::string interface = ReadFile(app / "vlto_update_ui.exe");

        const ProcessResult run = installed.RunUpdater({"-u"});
        ASSERT_FALSE(run.timedOut);
        const std::string report = ReadIfPresent(app / "update_report");
        EXPECT_NE(report.find("\nresult 0\n"), std::string::npos) << report;
        EXPECT_NE(report.find("\nskipped\trecovery\tupdate_journal\t"), std::string::npos) << report;
        EXPECT_EQ(ReadFile(app / "vlto_update_ui.exe"), interface);
        EXPECT_EQ(dir.Installed("a.txt"), "new a");
        EXPECT_TRUE(fs::exists(app / "update_journal.refused"));
        EXPECT_FALSE(fs::exists(app / "update_journal"));
    }
}

// An entry naming the updater's own file is refused under Windows' own spelling of it:
// otherwise this one would be renamed over the backup the pass has just made.
TEST(WineEntries, EntriesNamingTheUpdatersOwnFilesAreRefused) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "old a");
    dir.Publish("a.txt", "new a");
    dir.Publish("UPDATE_BACKUP/a.txt", "planted");
    installed.WriteManifest({"a.txt", "UPDATE_BACKUP\\a.txt"});
    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(dir.Installed("a.txt"), "new a");
    EXPECT_EQ(dir.Installed("update_backup/a.txt"), "old a");
}

// Installs `entry` (UTF-8) as the next release, numbered `sequence`, and runs a pass: the
// release that follows a refused or a skipped one is installed as any other.
void InstallsTheNextRelease(InstalledApplication& installed, std::uint64_t sequence) {
    AppDirectory& dir = installed.dir();
    dir.Publish("next.txt", "next " + std::to_string(sequence));
    dir.Seal(sequence);
    installed.WriteManifest({"next.txt"});
    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(dir.Installed("next.txt"), "next " + std::to_string(sequence));
    EXPECT_EQ(dir.Installed("update_sequence"), std::to_string(sequence) + "\n");
    const std::string report = ReadIfPresent(installed.app() / "update_report");
    EXPECT_NE(report.find("result 0\n"), std::string::npos) << report;
    EXPECT_FALSE(fs::exists(dir.manifest()));
}

// Names Windows opens as devices in any directory, with or without an extension, in any
// case: each is skipped at planning, before any journal, and the rest of the release is
// installed; the next release installs too.
TEST(WineNames, DeviceNamesAreSkippedAndTheRestInstalled) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    const std::vector<std::string> devices{"COM1.txt", "NUL.txt", "aux.dat",  "lpt1.dll",
                                           "Con",      "prn. ",   "nul .log", "CONOUT$",
                                           "sub/com9.ini", "LPT3/a.txt"};
    for (const std::string& device : devices) {
        std::string published = device;
        while (published.back() == ' ' || published.back() == '.') published.pop_back();
        dir.Publish(published, "a device's name");
    }
    dir.Install("a.txt", "old a");
    dir.Publish("a.txt", "new a");
    std::vector<std::string> entries = devices;
    entries.push_back("a.txt");
    installed.WriteManifest(entries);

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(dir.Installed("a.txt"), "new a");
    EXPECT_FALSE(fs::exists(installed.app() / "update_journal"));
    EXPECT_FALSE(fs::exists(installed.app() / "sub"));
    const std::string report = ReadIfPresent(installed.app() / "update_report");
    EXPECT_NE(report.find("result 0\n"), std::string::npos) << report;
    for (const std::string& device : devices) {
        EXPECT_NE(report.find("skipped\tlookup\t" + device + "\tthe entry names a Windows device\n"),
                  std::string::npos)
            << device << "\n"
            << report;
    }
    EXPECT_EQ(installed.WaitForLog(installed.MainProgramLog()),
              installed.Quoted("Ostrivan.exe") + "\n");
    InstallsTheNextRelease(installed, 2);
}

// Windows matches names whatever their case: the application's own `README.TXTUP` and
// `README.TXTOLD` are taken names beside `readme.txt`, and so is a directory `Startup`
// beside `start`. The copies and the kept files go elsewhere, nothing of the application
// is replaced or moved, and the next release installs.
TEST(WineNames, NamesDifferingOnlyInCaseAreTakenNames) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("readme.txt", "old readme");
    dir.Install("README.TXTUP", "the application's TXTUP");
    dir.Install("README.TXTOLD", "the application's TXTOLD");
    dir.Install("start", "old start");
    dir.Install("Startup/inside.txt", "the application's folder");
    dir.Publish("readme.txt", "new readme");
    dir.Publish("start", "new start");
    installed.WriteManifest({"readme.txt", "start"});

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(dir.Installed("readme.txt"), "new readme");
    EXPECT_EQ(dir.Installed("start"), "new start");
    EXPECT_EQ(dir.Installed("README.TXTUP"), "the application's TXTUP");
    EXPECT_EQ(dir.Installed("README.TXTOLD"), "the application's TXTOLD");
    EXPECT_EQ(dir.Installed("Startup/inside.txt"), "the application's folder");
    EXPECT_EQ(dir.Installed("update_backup/readme.txt"), "old readme");
    EXPECT_EQ(dir.Installed("update_backup/start"), "old start");
    EXPECT_FALSE(fs::exists(installed.app() / "update_journal"));
    const std::string report = ReadIfPresent(installed.app() / "update_report");
    EXPECT_NE(report.find("result 0\n"), std::string::npos) << report;
    InstallsTheNextRelease(installed, 2);
    EXPECT_EQ(dir.Installed("README.TXTOLD"), "the application's TXTOLD");
}

// The short name Wine gives a file, as `dir /x` lists it.
std::string WineShortName(const std::string& longName) {
    TempDirectory scratch("vlto-wine-short");
    WriteFile(scratch.path() / longName, "");
    const ProcessResult listed = RunWine({"cmd", "/c", "dir", "/x", WindowsPath(scratch.path())});
    std::smatch found;
    const std::regex row("(\\S+~\\S+)\\s+" + longName + "\\s*$");
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (std::regex_search(line, found, row)) return found[1];
    }
    return {};
}

// The name the system keeps for a file reached by its short name is its long name; a name
// that is no short name, or names nothing, is itself.
TEST(WineNames, TheLongNameOfAShortNameIsTheFilesOwn) {
    const std::string shortName = WineShortName("update_journal");
    ASSERT_FALSE(shortName.empty()) << "Wine listed no short name for update_journal";
    TempDirectory scratch("vlto-wine-long");
    WriteFile(scratch.path() / "update_journal", "");
    EXPECT_EQ(Probe({"long-name", WindowsPath(scratch.path() / shortName), "update_journal"}), 0);
    EXPECT_EQ(Probe({"long-name", WindowsPath(scratch.path() / "update_journal"), "update_journal"}), 0);
    EXPECT_EQ(Probe({"long-name", WindowsPath(scratch.path() / "ABCD~1.TXT"), "ABCD~1.TXT"}), 0);
}

// An entry naming the journal by the short name Windows resolves to it is the updater's
// own: it is skipped, and the commit's journal stays where the commit put it.
TEST(WineNames, AShortNameOfTheJournalIsTheUpdatersOwn) {
    const std::string shortName = WineShortName("update_journal");
    ASSERT_FALSE(shortName.empty()) << "Wine listed no short name for update_journal";
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "old a");
    dir.Publish("a.txt", "new a");
    dir.Publish(shortName, "planted");
    installed.WriteManifest({shortName, "a.txt"});

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(dir.Installed("a.txt"), "new a");
    EXPECT_EQ(dir.Installed("update_backup/a.txt"), "old a");
    EXPECT_FALSE(fs::exists(installed.app() / shortName));
    EXPECT_FALSE(fs::exists(installed.app() / "update_journal"));
    const std::string report = ReadIfPresent(installed.app() / "update_report");
    EXPECT_NE(report.find("result 0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("skipped\tlookup\t" + shortName +
                          "\tthe entry names one of the updater's own files\n"),
              std::string::npos)
        << report;
    InstallsTheNextRelease(installed, 2);
}

// Files several folders deep, with names outside ASCII: the staging directory goes whole
// after the pass, its folders with it.
TEST(WineNames, NestedFoldersLeaveNoStagingDirectory) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    const std::vector<std::string> entries{
        "docs/manual/en/guide.txt", "docs/manual/en/index.txt",
        "\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B/"
        "\xE4\xB8\xAD\xE6\x96\x87/\xE6\x89\x8B\xE5\x86\x8C/a.txt",
        "lib/a/b/c/d.dll"};
    for (const std::string& entry : entries) dir.Publish(entry, "new " + entry);
    dir.Install(entries[0], "old guide");
    installed.WriteManifest(entries);

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    for (const std::string& entry : entries)
        EXPECT_EQ(ReadIfPresent(Under(installed.app(), entry)), "new " + entry) << entry;
    EXPECT_EQ(installed.WaitForLog(installed.MainProgramLog()),
              installed.Quoted("Ostrivan.exe") + "\n");
    EXPECT_FALSE(fs::exists(installed.app() / "update")) << SnapshotTree(installed.app() / "update");
}

// Directory links Wine shows as plain directories: one leading out of the application
// where the pass writes is not written through, one inside the staging directory goes as
// a link when the staging directory is removed, and the tree it led to stays.
TEST(WineLinks, DirectoryLinksLeadingOutAreNeitherWrittenThroughNorEmptied) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    const fs::path outside = dir.release().parent_path() / "outside";
    WriteFile(outside / "kept", "outside");
    dir.Install("plugins/p.dll", "old p");
    dir.Install("a.txt", "old a");
    dir.Publish("plugins/p.dll", "new p");
    dir.Publish("a.txt", "new a");
    fs::create_directories(installed.app() / "update_backup");
    fs::create_directory_symlink(outside, installed.app() / "update_backup" / "plugins");
    fs::create_directories(installed.app() / "update");
    fs::create_directory_symlink(outside, installed.app() / "update" / "escape");
    installed.WriteManifest({"plugins\\p.dll", "a.txt"});

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(SnapshotTree(outside), "F kept outside\n");
    EXPECT_EQ(dir.Installed("plugins/p.dll"), "old p");
    EXPECT_EQ(dir.Installed("a.txt"), "new a");
    // Wine can remove a Unix link to a directory only by following it, so the link stays,
    // and with it the staging directory; everything else in it is gone.
    if (fs::exists(fs::symlink_status(installed.app() / "update"))) {
        const std::string left = SnapshotTree(installed.app() / "update");
        EXPECT_EQ(left.rfind("L ", 0), 0u) << left;
        EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 1) << left;
        EXPECT_TRUE(fs::is_symlink(installed.app() / "update" / "escape"));
    }
    EXPECT_EQ(installed.WaitForLog(installed.MainProgramLog()),
              installed.Quoted("Ostrivan.exe") + "\n");
}

// The update interface's name as a link to another program: that program is neither
// closed nor started in its place.
TEST(WineLinks, AnUpdateInterfaceNameThatIsALinkLeadingOutIsNeverStarted) {
    InstalledApplication installed;
    TempDirectory elsewhere("vlto-wine-elsewhere");
    const fs::path other = elsewhere.path() / "vlto_update_ui.exe";
    fs::rename(installed.app() / "vlto_update_ui.exe", other);
    fs::create_symlink(other, installed.app() / "vlto_update_ui.exe");

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ReadIfPresent(other.string() + ".log"), "");
    EXPECT_EQ(ReadIfPresent(installed.UpdateInterfaceLog()), "");
}

// The Windows exe decodes the forms of a version 2 index: a changed file arrives as its
// patch from the installed version, a new one as its compressed form, and neither file
// travels whole.
TEST(WineForms, APatchedFileAndACompressedFileAreInstalled) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    std::string table;
    for (int i = 0; i < 5000; ++i) table += "row " + std::to_string(i) + " of the table\n";
    TempDirectory earlier("vlto-wine-earlier");
    WriteFile(earlier.path() / "lib" / "table.dat", table + "old");
    dir.Install("lib/table.dat", table + "old");
    dir.Publish("lib/table.dat", table + "new");
    dir.Publish("added.txt", table + table);
    const fs::path indexFile = dir.release() / "update_index";
    WriteFile(indexFile,
              manifest::ReleaseIndexText(dir.release(), 1, {{earlier.path()}, true}));
    dir.key().Sign(indexFile);
    update::ReleaseIndex index;
    ASSERT_TRUE(index.Parse(ReadFile(indexFile)));
    std::size_t position = 0;
    std::size_t form = 0;
    ASSERT_NE(index.Find("added.txt", position), nullptr);
    ASSERT_NE(index.CompressedForm(position, form), nullptr);
    const std::string compressed = "/" + std::string(index.FormPathAt(form));
    ASSERT_NE(index.Find("lib/table.dat", position), nullptr);
    ASSERT_NE(index.PatchFrom(position, update::Sha256Of(table + "old"), form), nullptr);
    const std::string patch = "/" + std::string(index.FormPathAt(form));
    installed.WriteManifest({"lib\\table.dat", "added.txt"});

    const ProcessResult run = installed.RunUpdater({"-u"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(dir.Installed("lib/table.dat"), table + "new");
    EXPECT_EQ(dir.Installed("added.txt"), table + table);
    const std::vector<std::string> requests = dir.server().Requests();
    for (const std::string& fetched : {patch, compressed})
        EXPECT_EQ(std::count(requests.begin(), requests.end(), fetched), 1) << fetched;
    for (const char* whole : {"/lib/table.dat", "/added.txt"})
        EXPECT_EQ(std::count(requests.begin(), requests.end(), whole), 0) << whole;
}

// Ten processes in a row, each a batch of 5,000 transfers on the engine's threads side by
// side: each ends by itself with every file in place, none by a crash.
TEST(WineStress, TenBatchesOfFiveThousandTransfersEndWithoutACrash) {
    QuickServer server;
    constexpr int kRuns = 10;
    constexpr int kFiles = 5000;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TempDirectory root("vlto-wine-stress");
        ASSERT_EQ(Probe({"many", server.Url(), WindowsPath(root.path()), std::to_string(kFiles), "1"}),
                  0);
        int arrived = 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root.path())) {
            if (fs::is_regular_file(entry.status()) && ReadFile(entry.path()) == "quick answer")
                ++arrived;
        }
        EXPECT_EQ(arrived, kFiles);
    }
    EXPECT_EQ(server.Requests(), static_cast<long>(kRuns) * kFiles);
}

// A staged rollout on Windows: the Windows build draws the buckets the table gives (the
// Linux build is held to the same table), defers a release whose share is not above the
// bucket, changing nothing and starting the application, and takes it once the share is
// raised past the bucket. Without an id, one is made from the system's random source.
TEST(WineRollout, TheBucketsAreTheTablesAndADeferredReleaseStartsTheApplication) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "v1");
    const fs::path id = installed.app() / "update_install_id";
    std::uint64_t sequence = 10;
    const auto publish = [&](const std::string& content, std::uint32_t share) {
        fs::remove(installed.MainProgramLog());
        fs::remove(installed.UpdateInterfaceLog());
        WriteFile(dir.release() / "a.txt", content);
        update::IndexHeader header;
        header.rollout = std::to_string(share);
        header.rolloutBasisPoints = share;
        dir.key().SignRelease(dir.release(), ++sequence, header);
        installed.WriteManifest({"a.txt"});
        EXPECT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    };
    const auto report = [&] { return ReadIfPresent(installed.app() / "update_report"); };
    const auto deferredLine = [](std::uint32_t share, std::uint32_t bucket) {
        return "deferred\trollout\tupdate_index\tthe release is rolled out to part of the "
               "installs, not yet to this one: rollout " +
               std::to_string(share) + " of 10000 basis points, bucket " +
               std::to_string(bucket) + "\n";
    };

    for (const ReleaseBucket& row : kReleaseBuckets) {
        SCOPED_TRACE(row.name);
        WriteFile(id, std::string(row.installId) + "\n");
        publish(row.content, row.bucket);
        EXPECT_EQ(dir.Installed("a.txt"), "v1");
        EXPECT_TRUE(fs::exists(dir.manifest()));
        EXPECT_NE(report().find("result 6\nsequence " + std::to_string(sequence) + "\n" +
                                deferredLine(row.bucket, row.bucket)),
                  std::string::npos)
            << report();
        EXPECT_EQ(installed.WaitForLog(installed.MainProgramLog()),
                  installed.Quoted("Ostrivan.exe") + "\n");
        EXPECT_EQ(ReadIfPresent(installed.UpdateInterfaceLog()), "");
    }

    const ReleaseBucket& first = kReleaseBuckets[0];
    WriteFile(id, std::string(first.installId) + "\n");
    publish(first.content, first.bucket + 1);
    EXPECT_EQ(dir.Installed("a.txt"), first.content);
    EXPECT_NE(report().find("result 0\n"), std::string::npos) << report();
    EXPECT_EQ(dir.Installed("update_install_id"), std::string(first.installId) + "\n");

    fs::remove(id);
    publish("v9", 0);
    const std::string made = ReadIfPresent(id);
    ASSERT_EQ(made.size(), 33u) << made;
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), 32u) << made;
    EXPECT_EQ(made.back(), '\n');
    EXPECT_NE(made.substr(0, 32), first.installId);
    EXPECT_NE(report().find("result 6\n"), std::string::npos) << report();
}

// A beta index at a stable install is refused on Windows too, and a stable one taken.
TEST(WineChannel, ABetaIndexAtAStableInstallIsRefusedAndAStableOneTaken) {
    InstalledApplication installed;
    AppDirectory& dir = installed.dir();
    dir.Install("a.txt", "v1");
    WriteFile(installed.app() / "update_channel", "stable\r\n");
    const auto publish = [&](const std::string& content, std::uint64_t sequence,
                             const std::string& channel) {
        WriteFile(dir.release() / "a.txt", content);
        update::IndexHeader header;
        header.channel = channel;
        dir.key().SignRelease(dir.release(), sequence, header);
        installed.WriteManifest({"a.txt"});
        EXPECT_FALSE(installed.RunUpdater({"-u"}).timedOut);
    };
    const auto report = [&] { return ReadIfPresent(installed.app() / "update_report"); };

    publish("v2", 20, "beta");
    EXPECT_EQ(dir.Installed("a.txt"), "v1");
    EXPECT_NE(report().find("result 3\n"), std::string::npos) << report();
    EXPECT_NE(report().find("failed\tindex\tupdate_index\tthe index is of a channel that "
                            "update_channel does not list: the index is of channel beta, "
                            "update_channel lists stable\n"),
              std::string::npos)
        << report();

    publish("v3", 30, "stable");
    EXPECT_EQ(dir.Installed("a.txt"), "v3");
    EXPECT_NE(report().find("result 0\n"), std::string::npos) << report();
}

}  // namespace
}  // namespace vlto::test
