// What another local user can steer in an application directory where everyone may make
// names (mode 1777, as a shared folder has it): a journal, a file at a name a journal
// gives, the lock, an installed file a patch is made from. The user is an unprivileged
// uid that needs no account (setpriv); the updater runs as root, where permissions stop
// nothing, so only its own checks stand between that user and what it does. Each case
// shows what the pass did, its report line, and that the genuine release still installs.
#include "release_index_writer.hpp"
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/installed_programs.hpp"
#include "support/named_cases.hpp"
#include "support/system_tools.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vlto::test {
namespace {

constexpr int kOtherUid = 12345;

std::vector<std::string> AsOther(std::vector<std::string> argv) {
    const std::string id = std::to_string(kOtherUid);
    std::vector<std::string> command = {"setpriv", "--reuid=" + id, "--regid=" + id,
                                        "--clear-groups"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// Runs a shell command as the other user; fails the test when it fails.
void RunAsOther(const std::string& script) {
    const ProcessResult done = RunProcess(AsOther({"sh", "-c", script}));
    ASSERT_EQ(done.exitCode, 0) << script << ": " << done.err;
}

std::string Quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

std::string Report(const fs::path& app) {
    return fs::exists(app / "update_report") ? ReadFile(app / "update_report") : std::string();
}

// The result the report gives ("result N"), or -1 when no pass wrote a report.
int ResultOf(const fs::path& app) {
    const std::string report = Report(app);
    const std::size_t at = report.find("\nresult ");
    return at == std::string::npos ? -1 : std::stoi(report.substr(at + 8));
}

bool HasLine(const std::string& report, const std::string& start) {
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

std::string OwnerOf(const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) return "missing";
    return std::to_string(status.st_uid);
}

// An installed release of three files in two folders, a later release of all three on the
// server, and a manifest for it; the directory open to everyone, as a shared one is.
class SharedDirectory : public ::testing::Test {
public:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "another user is played through setpriv, as root";
        if (const std::string missing = MissingTool("setpriv", "util-linux"); !missing.empty())
            GTEST_SKIP() << missing;
        for (const char* file : kFiles) {
            dir.Install(file, std::string("old ") + file);
            dir.Publish(file, std::string("new ") + file);
        }
        InstallPrograms(dir.app());
        InstallPrograms(dir.app(), VLTO_CRASHING_UPDATER_EXE);
        WriteFile(dir.app() / "update_sequence", "1\n");
        fs::permissions(dir.app().parent_path(), fs::perms(0755));
        for (const char* folder : {"", "lib", "data"})
            fs::permissions(dir.app() / folder, fs::perms(01777));
        updater = dir.app() / "vlto_updater";
    }

    void WriteManifest() {
        dir.WriteManifest(dir.BaseUrl(), {L"lib\\a.dll", L"lib\\b.dll", L"data\\c.dat"});
    }

    // Plants `content` at `file` as the other user's own file.
    void PlantAsOther(const fs::path& file, const std::string& content) {
        const fs::path source = dir.app().parent_path() / ("planted" + std::to_string(++planted));
        WriteFile(source, content);
        fs::permissions(source, fs::perms(0644));
        RunAsOther("cp " + Quoted(source) + " " + Quoted(file));
    }

    // Runs the updater that kills itself at the first call `stop` picks: the calls of a whole
    // pass are read from a pass over a copy, then the pass over the directory itself dies
    // there, leaving what that moment leaves (a journal, copies, files aside).
    void CrashAtFirst(const std::function<bool(const std::string&)>& stop) {
        const fs::path copy = scratch.path() / ("copy" + std::to_string(++copies));
        ASSERT_EQ(RunProcess({"cp", "-a", dir.app().string(), copy.string()}).exitCode, 0);
        const fs::path log = scratch.path() / ("calls" + std::to_string(copies));
        const ProcessResult whole = RunUpdater(copy / "vlto_updater_crashing",
                                               {{"VLTO_CRASH_LOG", log.string()}});
        ASSERT_EQ(whole.exitCode, 0) << whole.err;
        std::string text = ReadFile(log);
        boost::algorithm::replace_all(text, copy.string(), "APP");
        std::istringstream lines(text);
        std::size_t at = 0;
        bool found = false;
        for (std::string line; std::getline(lines, line);) {
            ++at;
            if (stop(line)) {
                found = true;
                break;
            }
        }
        ASSERT_TRUE(found) << text;
        const ProcessResult crashed = RunUpdater(dir.app() / "vlto_updater_crashing",
                                                 {{"VLTO_CRASH_AT", std::to_string(at)}});
        ASSERT_EQ(crashed.signal, SIGKILL) << crashed.err;
    }

    // Runs the genuine release and checks that it is installed whole.
    void ExpectTheReleaseInstalls() {
        WriteManifest();
        RunUpdater(updater);
        EXPECT_EQ(ResultOf(dir.app()), 0) << Report(dir.app());
        for (const char* file : kFiles) EXPECT_EQ(dir.Installed(file), std::string("new ") + file);
    }

    static constexpr const char* kFiles[] = {"lib/a.dll", "lib/b.dll", "data/c.dat"};
    AppDirectory dir;
    TempDirectory scratch{"vlto-local-user"};
    fs::path updater;
    int planted = 0;
    int copies = 0;
};

// ---------------------------------------------------------------------------------------
// A journal the other user wrote is never acted on: it names the update interface with an
// aside file of theirs, and an application file as added by the commit.

struct PlantedJournal {
    const char* name;
    const char* journal;   // the name it is planted at
    const char* refused;   // where the pass sets it aside
    // Puts it there: as the other user, or as a file anyone may write.
    std::function<void(SharedDirectory&, const fs::path&, const std::string&)> plant;
};
VLTO_PRINTS_ITS_NAME(PlantedJournal)

// Names the update interface with an aside of the other user's, and lib/a.dll as added;
// in the format without identities that the previous release of the updater wrote, which
// is still read.
std::string HostileJournal() {
    return "vlto-update-journal 1\nsequence 9\nprevious 1\n"
           "0 0 vlto_update_ui.exe\n"
           "0 - lib/a.dll\n";
}

class PlantedJournalTest : public SharedDirectory,
                           public ::testing::WithParamInterface<PlantedJournal> {};

TEST_P(PlantedJournalTest, IsSetAsideAndNothingOfItIsDone) {
    const PlantedJournal& c = GetParam();
    const fs::path app = dir.app();
    PlantAsOther(app / "vlto_update_ui.exeold", "the other user's program");
    c.plant(*this, app / c.journal, HostileJournal());
    const std::string interface = ReadFile(app / "vlto_update_ui.exe");

    // No manifest: recovery alone runs.
    RunUpdater(updater);
    EXPECT_EQ(ResultOf(app), 1) << Report(app);
    EXPECT_EQ(ReadFile(app / "vlto_update_ui.exe"), interface);
    EXPECT_EQ(dir.Installed("lib/a.dll"), "old lib/a.dll");
    EXPECT_EQ(ReadFile(app / "update_sequence"), "1\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(app / c.journal)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(app / c.refused)));
    EXPECT_TRUE(HasLine(Report(app), std::string("skipped\trecovery\t") + c.journal + "\t"))
        << Report(app);
    EXPECT_EQ(ReadFile(app / "vlto_update_ui.exeold"), "the other user's program");

    ExpectTheReleaseInstalls();
    EXPECT_EQ(ReadFile(app / "vlto_update_ui.exe"), interface);
}

const PlantedJournal kPlantedJournals[] = {
    {"PendingOfAnotherUser", "update_journal", "update_journal.refused",
     [](SharedDirectory& d, const fs::path& at, const std::string& text) { d.PlantAsOther(at, text); }},
    {"CommittedOfAnotherUser", "update_committed", "update_committed.refused",
     [](SharedDirectory& d, const fs::path& at, const std::string& text) { d.PlantAsOther(at, text); }},
    // Root's own file, but anyone may have written it.
    {"WritableByOthers", "update_journal", "update_journal.refused",
     [](SharedDirectory&, const fs::path& at, const std::string& text) {
         WriteFile(at, text);
         fs::permissions(at, fs::perms(0666));
     }},
    // A link to a journal-like file of root's elsewhere: read through, it would pass.
    {"LinkToAFileOfRoots", "update_journal", "update_journal.refused",
     [](SharedDirectory& d, const fs::path& at, const std::string& text) {
         const fs::path elsewhere = d.scratch.path() / "journal";
         WriteFile(elsewhere, text);
         fs::permissions(elsewhere, fs::perms(0644));
         RunAsOther("ln -s " + Quoted(elsewhere) + " " + Quoted(at));
     }},
    // The name the pass sets it aside under is taken by a directory of the other user's.
    {"RefusedNameTaken", "update_journal", "update_journal.refused",
     [](SharedDirectory& d, const fs::path& at, const std::string& text) {
         RunAsOther("mkdir " + Quoted(at.parent_path() / "update_journal.refused") + " && touch " +
                    Quoted(at.parent_path() / "update_journal.refused/x"));
         d.PlantAsOther(at, text);
     }},
};
INSTANTIATE_TEST_SUITE_P(LocalUser, PlantedJournalTest, ::testing::ValuesIn(kPlantedJournals),
                         CaseName());

// A journal of the format without identities, as the previous release of the updater left
// it when a self-update was cut short, is the updater's own and is still undone: lib/a.dll
// was renamed in with its old file aside, data/c.dat was added.
TEST_F(SharedDirectory, AJournalThePreviousReleaseLeftIsStillUndone) {
    const fs::path app = dir.app();
    fs::rename(app / "lib/a.dll", app / "lib/a.dllold");
    dir.Install("lib/a.dll", "new lib/a.dll");
    dir.Install("data/new.dat", "added by the cut commit");
    WriteFile(app / "update_journal",
              "vlto-update-journal 1\nsequence 1\nprevious 1\n0 0 lib/a.dll\n0 - data/new.dat\n");

    RunUpdater(updater);
    EXPECT_EQ(ResultOf(app), 1) << Report(app);
    EXPECT_EQ(dir.Installed("lib/a.dll"), "old lib/a.dll");
    EXPECT_FALSE(fs::exists(app / "lib/a.dllold"));
    EXPECT_FALSE(fs::exists(app / "data/new.dat"));
    EXPECT_FALSE(fs::exists(app / "update_journal"));
    EXPECT_EQ(Report(app).find("skipped"), std::string::npos) << Report(app);
    ExpectTheReleaseInstalls();
}

// ---------------------------------------------------------------------------------------
// A real journal, left by a pass cut short, names files the pass had not made yet; the
// other user makes one of those names first.

struct PlantedName {
    const char* name;
    std::function<bool(const std::string&)> crashAt;  // the call the pass dies at
    const char* planted;                               // relative to the application directory
};
VLTO_PRINTS_ITS_NAME(PlantedName)

class PlantedNameTest : public SharedDirectory, public ::testing::WithParamInterface<PlantedName> {};

TEST_P(PlantedNameTest, IsLeftAloneAndTheUndoIsWhole) {
    const PlantedName& c = GetParam();
    const fs::path app = dir.app();
    WriteManifest();
    CrashAtFirst(c.crashAt);
    ASSERT_TRUE(fs::exists(app / "update_journal"));
    const fs::path planted = app / c.planted;
    ASSERT_FALSE(fs::exists(fs::symlink_status(planted))) << "the pass made it before it died";
    PlantAsOther(planted, "the other user's bytes");

    // The manifest is still there: the pass undoes the commit, then installs the release.
    RunUpdater(updater);
    EXPECT_EQ(ResultOf(app), 0) << Report(app);
    EXPECT_TRUE(HasLine(Report(app), std::string("skipped\trecovery\t") + c.planted + "\t"))
        << Report(app);
    EXPECT_EQ(ReadFile(planted), "the other user's bytes");
    EXPECT_EQ(OwnerOf(planted), std::to_string(kOtherUid));
    for (const char* file : kFiles) {
        EXPECT_EQ(dir.Installed(file), std::string("new ") + file);
        // What the undo put back is what the backups hold: the old files, nobody else's.
        EXPECT_EQ(ReadFile(app / "update_backup" / file), std::string("old ") + file);
    }
}

const PlantedName kPlantedNames[] = {
    // The journal names lib/a.dll's aside, which the pass had not made yet.
    {"AsideNameBeforeTheFileWentAside",
     [](const std::string& call) { return call.rfind("KeepAside\t", 0) == 0; }, "lib/a.dllold"},
    // The journal written before the downloads names data/c.dat's copy, not made yet.
    {"CopyNameBeforeTheCopy",
     [](const std::string& call) {
         return call.rfind("Download\t", 0) == 0 && call.find("update_index") == std::string::npos &&
                call.find("update_roots/") == std::string::npos;
     },
     "data/c.datup"},
};
INSTANTIATE_TEST_SUITE_P(LocalUser, PlantedNameTest, ::testing::ValuesIn(kPlantedNames), CaseName());

// ---------------------------------------------------------------------------------------
// Two journals: a committed one whose finish keeps failing, and a pending one behind it,
// both left by real passes. The pending commit is undone all the same, and no commit
// starts while the committed journal stands.

// The call after the first one `first` picks.
std::function<bool(const std::string&)> JustAfter(std::function<bool(const std::string&)> first) {
    auto seen = std::make_shared<bool>(false);
    return [first, seen](const std::string& call) {
        if (*seen) return true;
        *seen = first(call);
        return false;
    };
}

// Makes a directory immutable (chattr +i) for as long as the object lives: nothing in it
// can be renamed or removed, by root either.
class Immutable {
public:
    explicit Immutable(fs::path directory) : directory_(std::move(directory)) {
        set_ = Chattr("+i", directory_).empty();
    }
    ~Immutable() { Lift(); }
    bool set() const { return set_; }
    void Lift() {
        if (set_) Chattr("-i", directory_);
        set_ = false;
    }

private:
    fs::path directory_;
    bool set_ = false;
};

TEST_F(SharedDirectory, APendingJournalBehindACommittedOneThatCannotBeFinishedIsUndone) {
    const fs::path app = dir.app();
    // The pending journal: a pass over data/c.dat dies just after its rename, so that the
    // new file stands and the old one is aside.
    dir.WriteManifest(dir.BaseUrl(), {L"data\\c.dat"});
    CrashAtFirst(JustAfter([](const std::string& call) { return call.rfind("Rename\t", 0) == 0; }));
    ASSERT_TRUE(fs::exists(app / "update_journal"));
    ASSERT_EQ(dir.Installed("data/c.dat"), "new data/c.dat");
    const fs::path pending = scratch.path() / "pending";
    fs::rename(app / "update_journal", pending);
    // The committed journal: a pass over lib/b.dll dies just after its commit point.
    dir.WriteManifest(dir.BaseUrl(), {L"lib\\b.dll"});
    CrashAtFirst(JustAfter([](const std::string& call) {
        return call.rfind("Move\tAPP/update_journal\tAPP/update_committed", 0) == 0;
    }));
    ASSERT_TRUE(fs::exists(app / "update_committed"));
    ASSERT_TRUE(fs::exists(app / "lib/b.dllold"));
    fs::rename(pending, app / "update_journal");
    // The finish must move lib/b.dll's old file into the backups, and cannot.
    Immutable frozen(app / "lib");
    if (!frozen.set()) GTEST_SKIP() << "chattr +i is not available on " << app;

    WriteManifest();
    RunUpdater(updater);
    EXPECT_EQ(ResultOf(app), 3) << Report(app);
    EXPECT_TRUE(HasLine(Report(app), "failed\trecovery\tupdate_committed\t")) << Report(app);
    // The commit cut short is undone: data/c.dat is old again, with nothing of it left.
    EXPECT_EQ(dir.Installed("data/c.dat"), "old data/c.dat");
    EXPECT_FALSE(fs::exists(app / "data/c.datold"));
    EXPECT_FALSE(fs::exists(app / "data/c.datup"));
    EXPECT_FALSE(fs::exists(app / "update_journal"));
    // And no commit started beside the journal that still stands.
    EXPECT_TRUE(fs::exists(app / "update_committed"));
    EXPECT_EQ(dir.Installed("lib/a.dll"), "old lib/a.dll");
    EXPECT_EQ(dir.Installed("lib/b.dll"), "new lib/b.dll");

    frozen.Lift();
    ExpectTheReleaseInstalls();
    EXPECT_FALSE(fs::exists(app / "update_committed"));
    EXPECT_EQ(ReadFile(app / "update_backup/lib/b.dll"), "old lib/b.dll");
}

// ---------------------------------------------------------------------------------------
// The lock: what the other user puts at its name neither holds every pass back nor makes
// the lock fail. Only a pass of the updater's own user holds it.

// A process holding flock on a file until the test lets it go: it runs `flock FILE cat
// FIFO` and ends when the FIFO is closed.
class LockHolder {
public:
    LockHolder(const fs::path& file, const fs::path& fifo, bool asOther) : fifo_(fifo) {
        if (::mkfifo(fifo.c_str(), 0666) != 0) return;
        ::chmod(fifo.c_str(), 0666);
        std::vector<std::string> argv = {"flock", file.string(), "cat", fifo.string()};
        if (asOther) argv = AsOther(argv);
        done_ = std::async(std::launch::async, [argv] { return RunProcess(argv); });
        // The FIFO opened for writing lets `cat` run; closing it later ends it.
        writer_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        // Held once a lock of our own on the file cannot be had.
        held_ = WaitFor([&] {
            return RunProcess({"flock", "-n", file.string(), "true"}).exitCode == 1;
        });
    }
    ~LockHolder() {
        if (writer_ >= 0) ::close(writer_);
        if (done_.valid()) done_.wait();
    }
    bool held() const { return held_; }

private:
    fs::path fifo_;
    int writer_ = -1;
    bool held_ = false;
    std::future<ProcessResult> done_;
};

struct PlantedLock {
    const char* name;
    // Puts something at the lock's name; a holder it starts lives in `holder`.
    std::function<void(SharedDirectory&, const fs::path&, std::unique_ptr<LockHolder>&)> plant;
    int result;                 // of the pass, -1 for none (no report)
    bool installs;              // whether the release is installed by it
};
VLTO_PRINTS_ITS_NAME(PlantedLock)

class PlantedLockTest : public SharedDirectory, public ::testing::WithParamInterface<PlantedLock> {};

TEST_P(PlantedLockTest, NeverKeepsTheUpdatersOwnUserOut) {
    const PlantedLock& c = GetParam();
    const fs::path app = dir.app();
    const fs::path lock = app / "update_lock";
    std::unique_ptr<LockHolder> holder;
    c.plant(*this, lock, holder);
    if (holder) ASSERT_TRUE(holder->held());

    WriteManifest();
    RunUpdater(updater);
    EXPECT_EQ(ResultOf(app), c.result) << Report(app);
    for (const char* file : kFiles)
        EXPECT_EQ(dir.Installed(file), std::string(c.installs ? "new " : "old ") + file);
    if (c.installs) {
        // The lock the pass took is a file of root's that nobody else may write.
        struct stat status {};
        ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_mode & 022, 0u);
    }
    holder.reset();
    if (!c.installs) ExpectTheReleaseInstalls();
}

const PlantedLock kPlantedLocks[] = {
    {"FileOfAnotherUserHeld",
     [](SharedDirectory& d, const fs::path& lock, std::unique_ptr<LockHolder>& holder) {
         RunAsOther("touch " + Quoted(lock));
         holder = std::make_unique<LockHolder>(lock, d.scratch.path() / "fifo", true);
     },
     0, true},
    {"DirectoryOfAnotherUser",
     [](SharedDirectory&, const fs::path& lock, std::unique_ptr<LockHolder>&) {
         RunAsOther("mkdir " + Quoted(lock) + " && touch " + Quoted(lock / "inside"));
     },
     0, true},
    // Root's own file that anyone may open for writing, and so lock.
    {"FileWritableByOthersHeld",
     [](SharedDirectory& d, const fs::path& lock, std::unique_ptr<LockHolder>& holder) {
         WriteFile(lock, "");
         fs::permissions(lock, fs::perms(0666));
         holder = std::make_unique<LockHolder>(lock, d.scratch.path() / "fifo", true);
     },
     0, true},
    // A pass of the updater's own user: the one case where the pass waits its turn.
    {"HeldByTheUpdatersOwnUser",
     [](SharedDirectory& d, const fs::path& lock, std::unique_ptr<LockHolder>& holder) {
         WriteFile(lock, "");
         fs::permissions(lock, fs::perms(0600));
         holder = std::make_unique<LockHolder>(lock, d.scratch.path() / "fifo", false);
     },
     -1, false},
};
INSTANTIATE_TEST_SUITE_P(LocalUser, PlantedLockTest, ::testing::ValuesIn(kPlantedLocks), CaseName());

// ---------------------------------------------------------------------------------------
// A patch's source that the other user may change is never mapped: cut short the moment
// it is opened, it would end the pass with SIGBUS. The file travels whole instead.

TEST_F(SharedDirectory, APatchSourceAnotherUserMayCutTravelsWhole) {
    const fs::path app = dir.app();
    std::mt19937 random(11);
    std::string old;
    for (int i = 0; i < 4 * 1024 * 1024; ++i) old += static_cast<char>(random() & 0xFF);
    std::string changed = old;
    changed.replace(4096, 9, "a changed");
    // Of another length, so that nothing reads the installed file to see if it is current.
    changed += "x";
    const std::string file = "lib/a.dll";
    TempDirectory previous("vlto-previous");
    WriteFile(Under(previous.path(), file), old);
    dir.Install(file, old);
    dir.Publish(file, changed);
    WriteFile(dir.release() / "update_index",
              manifest::ReleaseIndexText(dir.release(), 1, {{previous.path()}, true}));
    dir.key().Sign(dir.release() / "update_index");
    dir.WriteManifest(dir.BaseUrl(), {L"lib\\a.dll"});
    // The other user owns the installed file, and cuts it the moment it is opened for the
    // second time: the first open reads its digest, to see that the patch is made from it;
    // the second is the one that would map it.
    ASSERT_EQ(::chown(Under(app, file).c_str(), kOtherUid, kOtherUid), 0);
    const fs::path ready = scratch.path() / "watching";
    fs::permissions(scratch.path(), fs::perms(0777));
    auto watcher = std::async(std::launch::async, [&] {
        return RunProcess(AsOther({std::string(VLTO_FIXTURE_BIN_DIR) + "/fixture_truncate_on_open",
                                   Under(app, file).string(), ready.string(), "2"}));
    });
    ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }));

    const ProcessResult run = RunUpdater(updater);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(ResultOf(app), 0) << Report(app);
    EXPECT_TRUE(HasLine(Report(app), "fallback\tdecode\tlib/a.dll\tthe patch is made from an installed file"))
        << Report(app);
    EXPECT_TRUE(dir.Installed(file) == changed) << "lib/a.dll is not the new release's";
    // The watcher cut the file at the open that would have mapped it. Should it still wait
    // (the pass opened the file fewer times), an open of the file, which is now the
    // backup, ends it.
    if (watcher.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        RunProcess({"sh", "-c", "cat " + Quoted(Under(app, "update_backup/" + file)) + " >/dev/null"});
    EXPECT_EQ(watcher.get().exitCode, 0) << "the file was not cut while the pass read it";
}

}  // namespace
}  // namespace vlto::test
