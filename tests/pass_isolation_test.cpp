// What keeps one pass from being disturbed by what else happens in the application
// directory: a second updater started at the same time, files whose names the temporary
// copy would take, a manifest rewritten while the pass runs, and links that lead out of
// the directory.
#include "update/file_updater.hpp"

#include "platform/platform.hpp"
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/installed_programs.hpp"
#include "support/named_cases.hpp"
#include "support/scoped_calls.hpp"
#include "support/system_tools.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace vlto::test {
namespace {

using update::FileUpdater;

int LinesOf(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

std::string Pattern(char first, std::size_t size) {
    std::string text(size, first);
    for (std::size_t i = 0; i < size; i += 4096) text[i] = static_cast<char>('a' + (i / 4096) % 26);
    return text;
}

// Two updaters started together on one directory, again and again. The server would
// answer a second request for the file with other bytes of the same length; the second
// updater must find the lock held and do nothing, so the installed file is the released
// one and one program is started, the main program, once.
TEST(TwoUpdaters, OneRunsThePassAndTheOtherDoesNothing) {
    AppDirectory dir;
    const std::string oldContent = Pattern('o', 48 << 20);
    const std::string newContent = Pattern('n', 48 << 20);
    dir.Publish("big.bin", newContent);
    const fs::path other = dir.release().parent_path() / "other.bin";
    WriteFile(other, Pattern('x', 48 << 20));
    const fs::path updater = InstallPrograms(dir.app());

    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        dir.Install("big.bin", oldContent);
        for (const char* leftover : {"update_backup", "update", "update_sequence",
                                     "Ostrivan.exe.log", "vlto_update_ui.exe.log"}) {
            fs::remove_all(dir.app() / leftover);
        }
        dir.WriteManifest(dir.BaseUrl(), {L"big.bin"});
        // One request for the file in each run; any further one gets the other bytes.
        dir.server().SetRules(R"({"big.bin": {"from_request": )" + std::to_string(run + 1) +
                              R"(, "body_file": ")" + other.string() + "\"}}");

        ProcessResult first;
        ProcessResult second;
        std::thread a([&] { first = RunUpdater(updater); });
        std::thread b([&] { second = RunUpdater(updater); });
        a.join();
        b.join();
        EXPECT_EQ(first.exitCode, 0);
        EXPECT_EQ(second.exitCode, 0);

        const std::string installed = dir.Installed("big.bin");
        EXPECT_TRUE(installed == newContent) << "the installed file is neither old nor new: "
                                             << installed.size() << " bytes";
        EXPECT_EQ(ReadFile(dir.app() / "update_backup" / "big.bin") == oldContent, true);
        EXPECT_EQ(LinesOf(StartsOf(dir.app(), "Ostrivan.exe")), 1);
        EXPECT_FALSE(fs::exists(dir.app() / "vlto_update_ui.exe.log"))
            << "the second updater started the update interface";
    }
}

// A lock held by another process (here: another pass's lock, taken by this test) makes
// the pass do nothing at all.
TEST(TwoUpdaters, APassFindingTheLockHeldChangesNothing) {
    AppDirectory dir;
    dir.Install("a.txt", "old");
    dir.Publish("a.txt", "new");
    dir.WriteManifest(dir.BaseUrl(), {L"a.txt"});
    platform::ExclusiveLock held;
    ASSERT_EQ(held.Acquire(dir.app() / "update_lock"), 0);
    const std::string before = SnapshotTree(dir.app());

    const ProcessResult run = RunUpdater(InstallPrograms(dir.app()));
    EXPECT_EQ(run.exitCode, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* program : {"Ostrivan.exe.log", "vlto_update_ui.exe.log"})
        EXPECT_FALSE(fs::exists(dir.app() / program)) << program << " was started";
    EXPECT_EQ(dir.Installed("a.txt"), "old");
    EXPECT_TRUE(fs::exists(dir.manifest()));
    EXPECT_TRUE(dir.server().Requests().empty());

    // A pass in this process learns why: the lock is held, as the system says so, which is
    // no failure to take it.
    FileUpdater updater(dir.app());
    const update::Outcome locked = updater.Lock();
    EXPECT_EQ(locked.code, update::MakeErrorCode(update::Refusal::kLockHeldElsewhere));
    EXPECT_EQ(locked.cause, std::error_code(platform::kHeldElsewhere, std::system_category()));
    EXPECT_EQ(updater.Update(), update::kAnotherPassRunning);
    EXPECT_EQ(dir.Installed("a.txt"), "old");
}

// The temporary copy of `start` would be `startup`, which may be a file of the
// application's own: it is never written, and the copy takes another name.
TEST(TemporaryNames, AFileAtTheTemporaryNameIsLeftAlone) {
    AppDirectory dir;
    const struct {
        std::string entry;
        std::string neighbour;
    } cases[] = {{"start", "startup"}, {"set", "setup"}, {"sub/lock", "sub/lockup"}};
    std::vector<std::wstring> entries;
    for (const auto& c : cases) {
        dir.Install(c.entry, "old " + c.entry);
        dir.Install(c.neighbour, "the application's own " + c.neighbour);
        dir.Publish(c.entry, "new " + c.entry);
        entries.push_back(fs::path(c.entry).wstring());
    }
    // A name taken twice over is passed by too.
    dir.Install("setup~1", "also the application's");
    dir.WriteManifest(dir.BaseUrl(), entries);

    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(dir.Installed(c.entry), "new " + c.entry);
        EXPECT_EQ(dir.Installed(c.neighbour), "the application's own " + c.neighbour);
    }
    EXPECT_EQ(dir.Installed("setup~1"), "also the application's");
    // Every temporary copy was renamed into place: none is left under any name.
    for (const char* name : {"startup~1", "setup~2", "sub/lockup~1"})
        EXPECT_FALSE(fs::exists(dir.app() / name)) << name;
}

// A pass cut short while it copied leaves a journal naming each copy's name. What stands
// at such a name and is no regular file (a directory `startup` beside `start`, as Windows
// matched `Startup` before) is not a copy: recovery leaves it, removes the real copy, and
// the next release installs instead of every pass failing recovery.
TEST(TemporaryNames, RecoveryRemovesOnlyARegularFileAtACopysName) {
    AppDirectory dir;
    dir.Install("update_sequence", "1\n");
    dir.Install("start", "old start");
    dir.Install("startup/inside.txt", "the application's folder");
    dir.Install("readme.txt", "old readme");
    dir.Install("readme.txtup", "a copy the pass had made");
    dir.Install("update_journal",
                "vlto-update-journal 1\nsequence 2\nprevious 1\n0 ? start\n0 ? readme.txt\n");
    dir.Publish("start", "new start");
    dir.Publish("readme.txt", "new readme");
    dir.Seal(3);
    dir.WriteManifest(dir.BaseUrl(), {L"start", L"readme.txt"});

    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);
    EXPECT_EQ(dir.Installed("startup/inside.txt"), "the application's folder");
    EXPECT_EQ(dir.Installed("start"), "new start");
    EXPECT_EQ(dir.Installed("readme.txt"), "new readme");
    EXPECT_EQ(dir.Installed("update_backup/start"), "old start");
    EXPECT_FALSE(fs::exists(dir.app() / "readme.txtup"));
    EXPECT_FALSE(fs::exists(dir.app() / "update_journal"));
    EXPECT_EQ(dir.Installed("update_sequence"), "3\n");
}

// Runs `during` as the pass starts its downloads, through the call table.
class AtTheFirstFileDownload {
public:
    explicit AtTheFirstFileDownload(std::function<void()> during) {
        action() = std::move(during);
        calls_->DownloadAll = [](platform::DownloadQueue& queue) {
            if (action()) {
                action()();
                action() = nullptr;
            }
            return platform::NativeCalls().DownloadAll(queue);
        };
    }
    ~AtTheFirstFileDownload() { action() = nullptr; }
    AtTheFirstFileDownload(const AtTheFirstFileDownload&) = delete;
    AtTheFirstFileDownload& operator=(const AtTheFirstFileDownload&) = delete;

private:
    static std::function<void()>& action() {
        static std::function<void()> kept;
        return kept;
    }
    test::ScopedCalls calls_;
};

TEST(ManifestDuringThePass, ANewManifestWrittenMeanwhileStaysForTheNextRun) {
    AppDirectory dir;
    dir.Publish("a.txt", "new a");
    dir.Publish("b.txt", "new b");
    dir.WriteManifest(dir.BaseUrl(), {L"a.txt"});
    std::string newer;
    {
        AtTheFirstFileDownload rewrite([&] {
            dir.WriteManifest(dir.BaseUrl(), {L"b.txt"});
            newer = ReadFile(dir.manifest());
        });
        EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);
    }
    // The pass applied the list it read; the new one is still there, whole.
    EXPECT_EQ(dir.Installed("a.txt"), "new a");
    EXPECT_FALSE(dir.IsInstalled("b.txt"));
    ASSERT_TRUE(fs::exists(dir.manifest()));
    EXPECT_EQ(ReadFile(dir.manifest()), newer);
    EXPECT_FALSE(fs::exists(dir.app() / "update_self.pass"));

    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);
    EXPECT_EQ(dir.Installed("b.txt"), "new b");
    EXPECT_FALSE(fs::exists(dir.manifest()));
}

TEST(ManifestDuringThePass, AManifestCutInPlaceAfterTheCheckChangesNothingThePassDoes) {
    AppDirectory dir;
    std::vector<std::wstring> entries;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        dir.Publish(name, std::string("new ") + name);
        entries.push_back(fs::path(name).wstring());
    }
    dir.WriteManifest(dir.BaseUrl(), entries);
    {
        AtTheFirstFileDownload cut([&] { fs::resize_file(dir.manifest(), 40); });
        EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);
    }
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        EXPECT_EQ(dir.Installed(name), std::string("new ") + name);
    // What is left is not the list the pass applied; the next run finds it unreadable.
    EXPECT_TRUE(fs::exists(dir.manifest()));
    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUnreadableManifest);
}

// A directory the pass writes into that is a symbolic link leading out of the
// application directory: the entry is refused and nothing outside is written.
TEST(Links, ADirectoryLinkLeadingOutsideRefusesTheEntry) {
    const struct {
        const char* name;
        const char* linked;  // the directory made a link, relative to the application
        std::string entry;
    } cases[] = {
        {"EntryDirectory", "plugins", "plugins/p.dll"},
        {"BackupDirectory", "update_backup", "b.dll"},
        {"BackupSubdirectory", "update_backup/plugins", "plugins/q.dll"},
        {"StagingDirectory", "update", "s.dll"},
        {"StagingSubdirectory", "update/sub", "sub/t.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppDirectory dir;
        const fs::path outside = dir.release().parent_path() / "outside";
        fs::create_directories(outside);
        WriteFile(outside / "kept", "outside");
        fs::create_directories((dir.app() / c.linked).parent_path());
        fs::create_directory_symlink(outside, dir.app() / c.linked);
        if (std::string(c.linked) != "plugins") dir.Install(c.entry, "old");
        dir.Publish(c.entry, "new");
        dir.Publish("ok.txt", "new ok");
        dir.WriteManifest(dir.BaseUrl(), {fs::path(c.entry).wstring(), L"ok.txt"});

        EXPECT_EQ(FileUpdater(dir.app()).UpdateFile(fs::path(c.entry).wstring(), dir.BaseUrl()),
                  update::kEntryRefused);
        EXPECT_EQ(SnapshotTree(outside), "F kept outside\n");
        if (std::string(c.linked) != "plugins") EXPECT_EQ(dir.Installed(c.entry), "old");
        // An entry whose directories all stay inside is installed as ever; with the whole
        // staging or backup directory outside, no entry can be.
        const std::string linked = c.linked;
        if (linked != "update" && linked != "update_backup")
            EXPECT_EQ(FileUpdater(dir.app()).UpdateFile(L"ok.txt", dir.BaseUrl()), 0);
    }
}

TEST(Links, ALinkThatStaysInsideIsFollowed) {
    AppDirectory dir;
    fs::create_directories(dir.app() / "real");
    fs::create_directory_symlink(dir.app() / "real", dir.app() / "alias");
    dir.Publish("alias/x.dat", "new x");
    EXPECT_EQ(FileUpdater(dir.app()).UpdateFile(L"alias/x.dat", dir.BaseUrl()), 0);
    EXPECT_EQ(ReadFile(dir.app() / "real" / "x.dat"), "new x");
}

// A link at the name of a backup or a staged file is replaced by a new file, never
// written through; a hard link is the same: its other name keeps its content.
TEST(Links, LinksAtFileNamesAreReplacedNotWrittenThrough) {
    AppDirectory dir;
    const fs::path outside = dir.release().parent_path() / "outside";
    fs::create_directories(outside);
    WriteFile(outside / "by-symlink", "outside 1");
    WriteFile(outside / "by-hardlink", "outside 2");
    WriteFile(outside / "staged-target", "outside 3");
    dir.Install("a.dll", "old a");
    dir.Install("b.dll", "old b");
    dir.Publish("a.dll", "new a");
    dir.Publish("b.dll", "new b");
    fs::create_directories(dir.app() / "update_backup");
    fs::create_directories(dir.app() / "update");
    fs::create_symlink(outside / "by-symlink", dir.app() / "update_backup" / "a.dll");
    fs::create_hard_link(outside / "by-hardlink", dir.app() / "update_backup" / "b.dll");
    fs::create_symlink(outside / "staged-target", dir.app() / "update" / "a.dll");
    dir.WriteManifest(dir.BaseUrl(), {L"a.dll", L"b.dll"});

    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);

    EXPECT_EQ(dir.Installed("a.dll"), "new a");
    EXPECT_EQ(dir.Installed("b.dll"), "new b");
    EXPECT_EQ(ReadFile(dir.app() / "update_backup" / "a.dll"), "old a");
    EXPECT_EQ(ReadFile(dir.app() / "update_backup" / "b.dll"), "old b");
    EXPECT_EQ(ReadFile(outside / "by-symlink"), "outside 1");
    EXPECT_EQ(ReadFile(outside / "by-hardlink"), "outside 2");
    EXPECT_EQ(ReadFile(outside / "staged-target"), "outside 3");
}


// ---------------------------------------------------------------------------------------
// A link at every name the pass writes

// Where a name the pass writes stands after the pass: replaced by a file of the pass's
// own, gone (renamed into place or removed), or left as it was (a name the pass does not
// take when something stands there).
enum class After { kOwnFile, kGone, kLeft };

struct NameCase {
    const char* name;
    const char* file;  // relative to the application directory
    After after;
};

VLTO_PRINTS_ITS_NAME(NameCase)

const NameCase kWrittenNames[] = {
    {"Index", "update/update_index", After::kOwnFile},
    {"IndexSignature", "update/update_index.minisig", After::kOwnFile},
    {"SequenceRecordBeingWritten", "update_sequence.new", After::kGone},
    {"Lock", "update_lock", After::kOwnFile},
    {"ManifestCopy", "update_self.pass", After::kGone},
    // Nothing of a file that travels whole is written in update/ any more: a name there
    // is no name of the pass's.
    {"StagedFile", "update/a.dll", After::kLeft},
    {"Backup", "update_backup/a.dll", After::kOwnFile},
    // The temporary name is taken by something else: the copy goes under another name.
    {"TemporaryCopy", "a.dllup", After::kLeft},
};

class LinkAtAWrittenName : public ::testing::TestWithParam<std::tuple<NameCase, bool>> {};

TEST_P(LinkAtAWrittenName, IsNeverWrittenThroughAndTheUpdateInstalls) {
    const auto& [c, hard] = GetParam();
    AppDirectory dir;
    const fs::path outside = dir.release().parent_path() / "outside.txt";
    WriteFile(outside, "the outside file's own bytes");
    dir.Install("a.dll", "old a");
    dir.Publish("a.dll", "new a");
    dir.WriteManifest(dir.BaseUrl(), {L"a.dll"});
    const fs::path name = dir.app() / c.file;
    fs::create_directories(name.parent_path());
    if (hard) {
        fs::create_hard_link(outside, name);
    } else {
        fs::create_symlink(outside, name);
    }

    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);

    EXPECT_EQ(ReadFile(outside), "the outside file's own bytes");
    EXPECT_EQ(dir.Installed("a.dll"), "new a");
    EXPECT_EQ(ReadFile(dir.app() / "update_backup" / "a.dll"), "old a");
    EXPECT_EQ(ReadFile(dir.app() / "update_sequence"), "1\n");
    const fs::file_status status = fs::symlink_status(name);
    switch (c.after) {
        case After::kOwnFile:
            EXPECT_EQ(status.type(), fs::regular_file);
            EXPECT_FALSE(fs::equivalent(name, outside)) << "the name still leads to the outside file";
            break;
        case After::kGone:
            EXPECT_EQ(status.type(), fs::file_not_found);
            break;
        case After::kLeft:
            EXPECT_EQ(status.type(), hard ? fs::regular_file : fs::symlink_file);
            EXPECT_TRUE(fs::equivalent(name, outside));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AtEachName, LinkAtAWrittenName,
    ::testing::Combine(::testing::ValuesIn(kWrittenNames), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<NameCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "HardLink" : "SymbolicLink");
    });

// Runs `during` just before the first Copy or Move into `directory` (as the path names
// it), then lets the call go on, through the call table.
class AtTheFirstCopyInto {
public:
    AtTheFirstCopyInto(fs::path directory, std::function<void()> during) {
        state() = {std::move(directory), std::move(during)};
        calls_->Copy = [](const fs::path& from, const fs::path& to, platform::ContentCheck* check) {
            Before(to);
            return platform::NativeCalls().Copy(from, to, check);
        };
        calls_->Move = [](const fs::path& from, const fs::path& to) {
            Before(to);
            return platform::NativeCalls().Move(from, to);
        };
        calls_->DownloadAll = [](platform::DownloadQueue& queue) {
            BeforeEachTarget watched(queue);
            return platform::NativeCalls().DownloadAll(watched);
        };
    }
    static void Before(const fs::path& to) {
        if (state().during && to.parent_path() == state().directory) {
            state().during();
            state().during = nullptr;
        }
    }
    ~AtTheFirstCopyInto() { state() = {}; }

    // A batch's queue that sees each download's target before its transfer makes it.
    class BeforeEachTarget final : public platform::DownloadQueue {
    public:
        explicit BeforeEachTarget(platform::DownloadQueue& queue) : queue_(queue) {}
        bool Next(platform::DownloadRequest& request) override {
            if (!queue_.Next(request)) return false;
            Before(request.target);
            return true;
        }
        void Finished(const platform::DownloadRequest& request, platform::Status result) override {
            queue_.Finished(request, result);
        }
        bool Abandoned() override { return queue_.Abandoned(); }

    private:
        platform::DownloadQueue& queue_;
    };
    AtTheFirstCopyInto(const AtTheFirstCopyInto&) = delete;
    AtTheFirstCopyInto& operator=(const AtTheFirstCopyInto&) = delete;

private:
    struct State {
        fs::path directory;
        std::function<void()> during;
    };
    static State& state() {
        static State kept;
        return kept;
    }
    test::ScopedCalls calls_;
};

// A directory judged inside when the entry was looked up, and swapped for a link leading
// out just before the pass writes into it: the write meets the link when it is made, and
// nothing outside changes.
TEST(Links, ADirectorySwappedForALinkAfterTheLookupIsNotWrittenThrough) {
    const struct {
        const char* name;
        const char* swapped;  // the directory, relative to the application directory
        int result;
        const char* installed;  // what the entry's own directory then holds
    } cases[] = {
        // Met when the old file is moved to its backup, after the commit point: the
        // release stands, without that backup.
        {"BackupDirectory", "update_backup/plugins", update::kUpdateCompleted, "new p"},
        // Met by the download to the temporary name: the release is not applied.
        {"EntryDirectory", "plugins", update::kReleaseNotApplied, "old p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppDirectory dir;
        const fs::path outside = dir.release().parent_path() / "outside";
        fs::create_directories(outside);
        WriteFile(outside / "kept", "outside");
        dir.Install("plugins/p.dll", "old p");
        dir.Publish("plugins/p.dll", "new p");
        fs::create_directories(dir.app() / "update_backup" / "plugins");
        dir.WriteManifest(dir.BaseUrl(), {L"plugins/p.dll"});
        const fs::path swapped = dir.app() / c.swapped;
        const fs::path moved = swapped.string() + ".moved";
        {
            AtTheFirstCopyInto swap(swapped, [&] {
                fs::rename(swapped, moved);
                fs::create_directory_symlink(outside, swapped);
            });
            EXPECT_EQ(FileUpdater(dir.app()).Update(), c.result);
        }
        EXPECT_EQ(SnapshotTree(outside), "F kept outside\n");
        EXPECT_EQ(ReadFile(dir.app() / (std::string(c.swapped) == "plugins" ? "plugins.moved" : "plugins") /
                           "p.dll"),
                  c.installed);
    }
}

// ---------------------------------------------------------------------------------------
// The lock

TEST(TheLock, ALockThatCannotBeTakenMeansNoPass) {
    // A lock file of this user's that this process may not write (immutable, which holds
    // for root too) is no lock it may hold, and cannot be replaced either. (A directory at
    // the lock's name is nobody's lock: it is renamed away, see local_user_test.) Nor is
    // a lock the system fails to take, whatever the reason.
    std::optional<test::ScopedCalls> failing;
    const struct {
        const char* name;
        std::function<std::string(const fs::path& lock)> make;  // why it cannot, or empty
        std::function<void(const fs::path& lock)> undo;
        int code;  // the system's code the lock step fails with
    } cases[] = {
        {"FileThatCannotBeWritten",
         [](const fs::path& lock) {
             WriteFile(lock, "");
             return Chattr("+i", lock);
         },
         [](const fs::path& lock) { Chattr("-i", lock); },
         EPERM},
        {"TheSystemFailsToTakeIt",
         [&failing](const fs::path&) {
             failing.emplace();
             failing->calls().AcquireLock = [](const fs::path&, platform::SystemFile&) {
                 return platform::Status{EIO};
             };
             return std::string();
         },
         [&failing](const fs::path&) { failing.reset(); },
         EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppDirectory dir;
        dir.Install("a.txt", "old");
        dir.Publish("a.txt", "new");
        dir.WriteManifest(dir.BaseUrl(), {L"a.txt"});
        const fs::path lock = dir.app() / "update_lock";
        if (const std::string why = c.make(lock); !why.empty()) {
            std::cout << "skipped " << c.name << ": " << why << "\n";
            continue;
        }
        const std::string before = SnapshotTree(dir.app());

        FileUpdater updater(dir.app());
        // The system's own code of what kept the lock from being taken, not a lock held
        // elsewhere.
        const update::Outcome locked = updater.Lock();
        EXPECT_EQ(locked.code, std::error_code(c.code, std::system_category()));
        EXPECT_EQ(locked.step, update::Step::kLock);
        EXPECT_EQ(updater.Update(), update::kLockUnavailable);
        EXPECT_EQ(SnapshotTree(dir.app()), before);
        EXPECT_TRUE(dir.server().Requests().empty());
        c.undo(lock);
    }
}

// Someone who may only read the application directory cannot hold the lock: the lock file
// is open to its owner alone, and it is locked through a descriptor open for writing.
TEST(TheLock, OnlyAWriterCanHoldIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
    AppDirectory dir;
    // A lock file an older version left readable by everybody.
    WriteFile(dir.app() / "update_lock", "");
    fs::permissions(dir.app() / "update_lock", fs::perms(0644));
    for (fs::path up = dir.app(); up != up.root_path(); up = up.parent_path()) {
        if (up == fs::temp_directory_path()) break;
        fs::permissions(up, fs::perms(0755));
    }
    dir.Publish("a.txt", "new");
    dir.WriteManifest(dir.BaseUrl(), {L"a.txt"});
    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);

    const fs::path lock = dir.app() / "update_lock";
    EXPECT_EQ(static_cast<int>(fs::status(lock).permissions()) & 077, 0);
    const std::optional<int> reader = RunForked([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno == EACCES ? 0 : 101;
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 102 : 103;
    });
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(*reader, 0) << "100: no other user; 102: it held the lock; 103: it opened the file";
}

// ---------------------------------------------------------------------------------------
// Entries that name the updater's own files

TEST(OwnFiles, EntriesNamingTheUpdatersOwnFilesAreRefused) {
    AppDirectory dir;
    const char* const own[] = {"update_lock",   "update_sequence", "update_sequence.new",
                               "update_self",   "update_report",   "update_journal",
                               "update/x.dll",  "update_backup/a.dll", "UPDATE_SEQUENCE"};
    dir.Install("update_sequence", "1\n");
    for (const char* entry : own) dir.Publish(entry, "999\n");
    dir.Publish("a.dll", "new a");
    const std::string before = SnapshotTree(dir.app());
    for (const char* entry : own) {
        SCOPED_TRACE(entry);
        const update::Outcome outcome = FileUpdater(dir.app()).UpdateEntry(fs::path(entry).wstring(), dir.BaseUrl());
        EXPECT_EQ(update::ResultCode(outcome), update::kEntryRefused);
        EXPECT_EQ(outcome.code, update::MakeErrorCode(update::Refusal::kUpdatersOwnName));
    }
    EXPECT_EQ(SnapshotTree(dir.app()), before);
    EXPECT_EQ(FileUpdater(dir.app()).UpdateFile(L"a.dll", dir.BaseUrl()), 0);
}

// The trust files are the updater's own: a release that ships its own update_key.pub,
// update_root or roots (what a thief of a release key would ship) installs its other files
// and leaves every one of them as it was, so that the next release is still judged by the
// installed key.
TEST(OwnFiles, AReleaseNeverReplacesTheTrustFiles) {
    AppDirectory dir;
    const SigningKey thief(dir.release().parent_path() / "thief-key");
    const std::string installedKey = dir.Installed("update_key.pub");
    dir.Publish("update_key.pub", ReadFile(thief.publicKeyFile()));
    dir.Publish("update_root", "vlto-root 1\n");
    dir.Publish("a.txt", "new a");
    dir.WriteManifest(dir.BaseUrl(), {L"update_key.pub", L"update_root", L"update_roots/1", L"a.txt"});
    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);
    EXPECT_EQ(dir.Installed("update_key.pub"), installedKey);
    EXPECT_FALSE(dir.IsInstalled("update_root"));
    EXPECT_EQ(dir.Installed("a.txt"), "new a");
    const std::string report = ReadFile(dir.app() / "update_report");
    EXPECT_NE(report.find("skipped\tlookup\tupdate_key.pub\t"), std::string::npos) << report;
    EXPECT_NE(report.find("skipped\tlookup\tupdate_root\t"), std::string::npos) << report;

    // The next release signed by the other key is refused; by the installed one, installed.
    dir.Publish("b.txt", "new b");
    thief.SignRelease(dir.release(), 2);
    EXPECT_EQ(FileUpdater(dir.app()).UpdateFile(L"b.txt", dir.BaseUrl()), update::kEntryRefused);
    dir.key().SignRelease(dir.release(), 2);
    EXPECT_EQ(FileUpdater(dir.app()).UpdateFile(L"b.txt", dir.BaseUrl()), 0);
}

}  // namespace
}  // namespace vlto::test
