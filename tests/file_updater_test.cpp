// The update pass against real files in a temporary application directory and a real
// HTTP server on loopback, with release indexes signed by Debian's minisign.
#include "update/file_updater.hpp"

#include "support/app_directory.hpp"
#include "support/named_cases.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vlto::test {
namespace {

using update::FileUpdater;

class FileUpdaterTest : public ::testing::Test {
protected:
    AppDirectory dir;

    int Pass() { return FileUpdater(dir.app()).Update(); }
    int Entry(const std::wstring& entry) { return FileUpdater(dir.app()).UpdateFile(entry, dir.BaseUrl()); }
    fs::path Backup(const std::string& entry) const { return Under(dir.app() / "update_backup", entry); }
};

TEST_F(FileUpdaterTest, PassReplacesEveryEntryKeepsBackupsAndDeletesTheManifest) {
    dir.Install("Ostrivan.exe", "main v1");
    dir.Install("data.pak", "data v1");
    dir.Publish("Ostrivan.exe", "main v2");
    dir.Publish("data.pak", "data v2");
    dir.WriteManifest(dir.BaseUrl(), {L"Ostrivan.exe", L"data.pak"});

    EXPECT_EQ(Pass(), update::kUpdateCompleted);

    EXPECT_EQ(dir.Installed("Ostrivan.exe"), "main v2");
    EXPECT_EQ(dir.Installed("data.pak"), "data v2");
    EXPECT_EQ(ReadFile(Backup("Ostrivan.exe")), "main v1");
    EXPECT_EQ(ReadFile(Backup("data.pak")), "data v1");
    EXPECT_FALSE(fs::exists(dir.manifest()));
    EXPECT_FALSE(fs::exists(dir.app() / "Ostrivan.exeup"));
    // A staged file goes once its checked copy stands beside the installed one.
    EXPECT_FALSE(fs::exists(dir.app() / "update" / "data.pak"));

    // With the manifest gone, there is nothing left to do.
    EXPECT_EQ(Pass(), update::kNoManifest);
}

TEST_F(FileUpdaterTest, ManifestWithOnlyTheBaseUrlCompletesAndIsDeleted) {
    dir.WriteManifest(dir.BaseUrl(), {});
    EXPECT_EQ(Pass(), update::kUpdateCompleted);
    EXPECT_FALSE(fs::exists(dir.manifest()));
    EXPECT_TRUE(dir.server().Requests().empty());
}

TEST_F(FileUpdaterTest, FileNotInstalledYetIsAddedWithoutBackup) {
    dir.Publish("new.dll", "fresh");
    EXPECT_EQ(Entry(L"new.dll"), 0);
    EXPECT_EQ(dir.Installed("new.dll"), "fresh");
    EXPECT_FALSE(fs::exists(Backup("new.dll")));
}

// The second time, the installed file is already the release's: it is neither fetched
// nor backed up again, so the backup keeps the version before the update.
TEST_F(FileUpdaterTest, SameEntryTwiceIsFetchedOnceAndKeepsTheFirstBackup) {
    dir.Install("a.txt", "old");
    dir.Publish("a.txt", "new");
    dir.WriteManifest(dir.BaseUrl(), {L"a.txt", L"a.txt"});
    EXPECT_EQ(Pass(), update::kUpdateCompleted);
    EXPECT_EQ(dir.Installed("a.txt"), "new");
    EXPECT_EQ(ReadFile(Backup("a.txt")), "old");
    const std::vector<std::string> requests = dir.server().Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/a.txt"), 1);
}

// A rerun after an interruption costs nothing for the files already in place: no request,
// and the backup of the version before them stays.
TEST_F(FileUpdaterTest, InstalledFileAlreadyCurrentIsNotFetchedNorBackedUp) {
    dir.Publish("a.txt", "new a");
    dir.Publish("b.txt", "new b");
    dir.Install("a.txt", "new a");
    dir.Install("b.txt", "old b");
    WriteFile(Backup("a.txt"), "a before the update");
    dir.WriteManifest(dir.BaseUrl(), {L"a.txt", L"b.txt"});

    EXPECT_EQ(Pass(), update::kUpdateCompleted);

    EXPECT_EQ(ReadFile(Backup("a.txt")), "a before the update");
    EXPECT_EQ(ReadFile(Backup("b.txt")), "old b");
    EXPECT_EQ(dir.Installed("b.txt"), "new b");
    EXPECT_EQ(dir.server().Requests(),
              (std::vector<std::string>{"/update_roots/1", "/update_index", "/update_index.minisig",
                                        "/b.txt"}));
}

// One index for the whole pass, two requests before the first entry, then one per file.
TEST_F(FileUpdaterTest, OneIndexPerPassAndOneRequestPerFile) {
    std::vector<std::wstring> entries;
    for (int i = 0; i < 5; ++i) {
        dir.Publish("f" + std::to_string(i), "content " + std::to_string(i));
        entries.push_back(L"f" + std::to_wstring(i));
    }
    dir.WriteManifest(dir.BaseUrl(), entries);
    EXPECT_EQ(Pass(), update::kUpdateCompleted);
    // The files come side by side, in any order.
    std::vector<std::string> requests = dir.server().Requests();
    ASSERT_EQ(requests.size(), 8u);
    std::sort(requests.begin() + 3, requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"/update_roots/1", "/update_index",
                                                  "/update_index.minisig", "/f0", "/f1", "/f2",
                                                  "/f3", "/f4"}));
}

// An entry is looked up by its own path, with `\` as `/`: not by its last element, and
// not case-blind.
TEST_F(FileUpdaterTest, EntriesNotInTheIndexAreRefusedWithoutARequest) {
    dir.Publish("lang/en/strings.dat", "english");
    dir.Publish("Data.pak", "data");
    // Served for lang/fr, the English file with its genuine line would pass under a
    // name-only check.
    WriteFile(dir.release() / "lang" / "fr" / "strings.dat", "english");
    dir.Install("lang/fr/strings.dat", "french");
    for (const std::wstring entry : {L"lang/fr/strings.dat", L"strings.dat", L"data.pak",
                                     L"lang/en/strings.dat/", L"unknown.txt"}) {
        SCOPED_TRACE(fs::path(entry).string());
        EXPECT_EQ(Entry(entry), update::kEntryRefused);
    }
    EXPECT_EQ(dir.Installed("lang/fr/strings.dat"), "french");
    for (const std::string& request : dir.server().Requests())
        EXPECT_TRUE(request == "/update_roots/1" || request == "/update_index" ||
                    request == "/update_index.minisig")
            << request;
    EXPECT_EQ(Entry(L"lang\\en\\strings.dat"), 0);
    EXPECT_EQ(dir.Installed("lang/en/strings.dat"), "english");
}

// The report lists at most 1,000 lines and counts the rest on a last line of its own,
// however many entries a manifest names.
TEST_F(FileUpdaterTest, TheReportListsAThousandLinesAndCountsTheRest) {
    dir.Publish("a.txt", "new a");
    struct Row {
        int skipped;
        int listed;
        const char* more;  // the last line, or nullptr for none
    };
    for (const Row& row : {Row{1000, 1000, nullptr}, Row{1003, 1000, "more 3"}}) {
        SCOPED_TRACE(std::to_string(row.skipped) + " entries not in the index");
        std::vector<std::wstring> entries{L"a.txt"};
        for (int i = 0; i < row.skipped; ++i) entries.push_back(L"missing/" + std::to_wstring(i));
        dir.WriteManifest(dir.BaseUrl(), entries);
        EXPECT_EQ(Pass(), update::kUpdateCompleted);

        std::vector<std::string> lines;
        std::istringstream report(ReadFile(dir.app() / "update_report"));
        for (std::string line; std::getline(report, line);) lines.push_back(line);
        ASSERT_GE(lines.size(), 3u);
        const std::vector<std::string> after(lines.begin() + 3, lines.end());
        const auto listed = std::count_if(after.begin(), after.end(), [](const std::string& line) {
            return line.rfind("skipped\tlookup\tmissing/", 0) == 0;
        });
        EXPECT_EQ(listed, row.listed);
        EXPECT_EQ(after.size(), static_cast<std::size_t>(row.listed) + (row.more != nullptr ? 1 : 0));
        if (row.more != nullptr) EXPECT_EQ(after.back(), row.more);
        // The first entries are the ones named.
        EXPECT_EQ(after.front().rfind("skipped\tlookup\tmissing/0\t", 0), 0u) << after.front();
    }
}

// The sequence number of the last release installed is recorded; an older release is a
// rollback and is refused whole, the same release again is a rerun and is accepted.
TEST_F(FileUpdaterTest, OlderReleasesAreRefusedAfterANewerOne) {
    const fs::path record = dir.app() / "update_sequence";
    dir.Install("a.txt", "v1");
    dir.Publish("a.txt", "v2");
    dir.Seal(20261201000000);
    dir.WriteManifest(dir.BaseUrl(), {L"a.txt"});
    EXPECT_EQ(Pass(), update::kUpdateCompleted);
    EXPECT_EQ(dir.Installed("a.txt"), "v2");
    EXPECT_EQ(ReadFile(record), "20261201000000\n");

    struct Step {
        const char* what;
        std::uint64_t sequence;
        std::string content;
        bool installs;
    };
    const Step steps[] = {
        {"the same release again", 20261201000000, "v2 again", true},
        {"an older release", 20261130235959, "v1 with a known hole", false},
        {"a newer release", 20261202000000, "v3", true},
        {"the release before that one", 20261201000000, "v2", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string before = dir.Installed("a.txt");
        dir.Publish("a.txt", step.content);
        dir.Seal(step.sequence);
        dir.WriteManifest(dir.BaseUrl(), {L"a.txt"});
        EXPECT_EQ(Pass(), step.installs ? update::kUpdateCompleted : update::kReleaseNotApplied);
        EXPECT_EQ(dir.Installed("a.txt"), step.installs ? step.content : before);
        EXPECT_EQ(fs::exists(dir.manifest()), !step.installs);
    }
    EXPECT_EQ(ReadFile(record), "20261202000000\n");
}

// With no record yet, any release is accepted; a damaged record counts as none.
TEST_F(FileUpdaterTest, AnyReleaseIsAcceptedWithoutARecord) {
    for (const char* record : {"", "garbage", "12x\n"}) {
        SCOPED_TRACE(record);
        if (*record != '\0') WriteFile(dir.app() / "update_sequence", record);
        dir.Publish("a.txt", std::string("content after ") + record);
        dir.Seal(7);
        EXPECT_EQ(Entry(L"a.txt"), 0);
        EXPECT_EQ(dir.Installed("a.txt"), std::string("content after ") + record);
    }
}

TEST_F(FileUpdaterTest, SubdirectoriesWithEitherSeparatorNewOrExisting) {
    struct Case {
        std::wstring entry;
        std::string file;      // where it lands, `/`-separated
        bool installedBefore;
        std::string request;   // the request target the server saw
    };
    const Case cases[] = {
        {L"plugins/old.dll", "plugins/old.dll", true, "/plugins/old.dll"},
        {L"plugins\\other.dll", "plugins/other.dll", true, "/plugins/other.dll"},
        {L"new/deeper/x.dat", "new/deeper/x.dat", false, "/new/deeper/x.dat"},
        {L"brand\\new\\y.dat", "brand/new/y.dat", false, "/brand/new/y.dat"},
        {L"dir with space/ü.txt", "dir with space/ü.txt", false, "/dir%20with%20space/%C3%BC.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.installedBefore) dir.Install(c.file, "before");
        dir.Publish(c.file, "after " + c.file);
        EXPECT_EQ(Entry(c.entry), 0);
        EXPECT_EQ(dir.Installed(c.file), "after " + c.file);
        EXPECT_EQ(fs::exists(Backup(c.file)), c.installedBefore);
        // Downloaded straight beside its installed name: nothing of it stays in update/,
        // and its temporary name is gone once it is renamed in.
        EXPECT_FALSE(fs::exists(Under(dir.app() / "update", c.file)));
        EXPECT_FALSE(fs::exists(Under(dir.app(), c.file + "up")));
        const std::vector<std::string> requests = dir.server().Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back(), c.request);
    }
}

TEST_F(FileUpdaterTest, RefusedEntriesTouchNothing) {
    dir.Install("a.txt", "old");
    dir.Publish("a.txt", "new");
    const std::string before = SnapshotTree(dir.app());
    for (const std::wstring entry : {L"..\\a.txt", L"../a.txt", L"sub/../../a.txt", L"..", L"",
                                     L"/", L"\\\\"}) {
        EXPECT_EQ(Entry(entry), update::kEntryRefused);
    }
    EXPECT_EQ(SnapshotTree(dir.app()), before);
    EXPECT_TRUE(dir.server().Requests().empty());
}

TEST_F(FileUpdaterTest, FailedDownloadsLeaveTheInstalledFileAndBackupsAlone) {
    dir.Install("a.txt", "old");
    // 404: nothing published under that name.
    EXPECT_EQ(Entry(L"a.txt"), update::kEntryRefused);
    // The file is there but the index does not list it.
    WriteFile(dir.release() / "b.txt", "unsigned");
    dir.Install("b.txt", "old b");
    EXPECT_EQ(Entry(L"b.txt"), update::kEntryRefused);
    // A server that refuses connections: the port of a server that has gone.
    int port = 0;
    {
        HttpServer gone(dir.release());
        port = gone.port();
    }
    const std::wstring refused = L"http://127.0.0.1:" + std::to_wstring(port) + L"/";
    dir.Publish("a.txt", "new");
    EXPECT_EQ(FileUpdater(dir.app()).UpdateFile(L"a.txt", refused), update::kEntryRefused);

    EXPECT_EQ(dir.Installed("a.txt"), "old");
    EXPECT_EQ(dir.Installed("b.txt"), "old b");
    EXPECT_FALSE(fs::exists(dir.app() / "update_backup"));
}

// A release whose file or index fails the check: the entry is refused, the installed file
// keeps its old content and gets no backup. Each row publishes a.txt, then spoils what
// is served.
struct SpoiledRelease {
    const char* name;
    std::function<void(AppDirectory& dir, const SigningKey& stranger)> spoil;
};

VLTO_PRINTS_ITS_NAME(SpoiledRelease)

class SpoiledReleaseTest : public FileUpdaterTest,
                           public ::testing::WithParamInterface<SpoiledRelease> {};

fs::path ServedFile(const AppDirectory& dir) { return dir.release() / "a.txt"; }
fs::path ServedIndex(const AppDirectory& dir) { return dir.release() / "update_index"; }

TEST_P(SpoiledReleaseTest, IsNeverInstalled) {
    dir.Install("a.txt", "old");
    dir.Publish("a.txt", "new");
    SigningKey stranger(dir.release().parent_path() / "stranger");
    GetParam().spoil(dir, stranger);
    EXPECT_EQ(Entry(L"a.txt"), update::kEntryRefused);
    EXPECT_EQ(dir.Installed("a.txt"), "old");
    EXPECT_FALSE(fs::exists(Backup("a.txt")));
}

const SpoiledRelease kSpoiledReleases[] = {
    {"ContentChangedAfterSigningSameLength",
     [](AppDirectory& dir, const SigningKey&) { WriteFile(ServedFile(dir), "bad"); }},
    {"ContentChangedAfterSigningLonger",
     [](AppDirectory& dir, const SigningKey&) { WriteFile(ServedFile(dir), "evil and longer"); }},
    {"IndexSignedByAnotherKey",
     [](AppDirectory& dir, const SigningKey& stranger) {
         WriteFile(ServedFile(dir), "evil");
         stranger.SignRelease(dir.release(), 5);
     }},
    {"IndexChangedAfterSigning",
     [](AppDirectory& dir, const SigningKey&) {
         std::string text = ReadFile(ServedIndex(dir));
         text.replace(text.find("sequence 1"), 10, "sequence 2");
         WriteFile(ServedIndex(dir), text);
     }},
    {"AValidSignatureOfAnotherFile",
     [](AppDirectory& dir, const SigningKey&) {
         dir.key().SignInto(ServedFile(dir), dir.release() / "update_index.minisig");
     }},
    {"GarbledSignature",
     [](AppDirectory& dir, const SigningKey&) {
         WriteFile(dir.release() / "update_index.minisig", "untrusted comment: x\nRWQ!!!\n");
     }},
    {"MalformedIndexGenuinelySigned",
     [](AppDirectory& dir, const SigningKey&) {
         WriteFile(ServedIndex(dir), ReadFile(ServedIndex(dir)) + "trailing bytes");
         dir.key().Sign(ServedIndex(dir));
     }},
    {"NoIndexAtAll", [](AppDirectory& dir, const SigningKey&) { fs::remove(ServedIndex(dir)); }},
};

INSTANTIATE_TEST_SUITE_P(Rows, SpoiledReleaseTest, ::testing::ValuesIn(kSpoiledReleases), CaseName());

TEST_F(FileUpdaterTest, WithoutATrustedKeyNothingIsInstalled) {
    dir.Install("a.txt", "old");
    dir.Publish("a.txt", "new");
    fs::remove(dir.app() / "update_key.pub");
    EXPECT_EQ(Entry(L"a.txt"), update::kEntryRefused);
    EXPECT_EQ(dir.Installed("a.txt"), "old");
}

TEST_F(FileUpdaterTest, FileThatCannotBeReplacedHoldsTheWholeReleaseBack) {
    // A directory with something in it cannot be renamed over, whoever we are.
    fs::create_directories(dir.app() / "busy.dll" / "inside");
    dir.Install("next.dll", "old next");
    dir.Publish("busy.dll", "new busy");
    dir.Publish("next.dll", "new next");

    EXPECT_EQ(Entry(L"busy.dll"), EISDIR);
    EXPECT_TRUE(fs::is_directory(dir.app() / "busy.dll" / "inside"));
    EXPECT_FALSE(fs::exists(dir.app() / "busy.dllup")) << "the copy stayed behind";

    dir.WriteManifest(dir.BaseUrl(), {L"next.dll", L"busy.dll"});
    EXPECT_EQ(Pass(), update::kReleaseNotApplied);
    EXPECT_EQ(dir.Installed("next.dll"), "old next");
    EXPECT_TRUE(fs::is_directory(dir.app() / "busy.dll" / "inside"));
    EXPECT_TRUE(fs::exists(dir.manifest()));
    EXPECT_FALSE(fs::exists(dir.app() / "update_backup" / "next.dll"));

    // Once the cause is gone, a rerun installs the whole release.
    fs::remove_all(dir.app() / "busy.dll");
    EXPECT_EQ(Pass(), update::kUpdateCompleted);
    EXPECT_EQ(dir.Installed("next.dll"), "new next");
    EXPECT_EQ(dir.Installed("busy.dll"), "new busy");
    EXPECT_EQ(ReadFile(Backup("next.dll")), "old next");
}

TEST_F(FileUpdaterTest, FileStandingWhereADirectoryBelongsHoldsTheReleaseBack) {
    dir.Install("plugins", "a file, not a directory");
    dir.Install("before.txt", "old before");
    dir.Install("after.txt", "old after");
    dir.Publish("before.txt", "new before");
    dir.Publish("plugins/x.dll", "x");
    dir.Publish("after.txt", "new after");
    EXPECT_NE(Entry(L"plugins/x.dll"), 0);
    EXPECT_EQ(dir.Installed("plugins"), "a file, not a directory");

    // The files on either side of it are part of the same release: none is installed.
    dir.WriteManifest(dir.BaseUrl(), {L"before.txt", L"plugins/x.dll", L"after.txt"});
    EXPECT_EQ(Pass(), update::kReleaseNotApplied);
    EXPECT_EQ(dir.Installed("plugins"), "a file, not a directory");
    EXPECT_EQ(dir.Installed("before.txt"), "old before");
    EXPECT_EQ(dir.Installed("after.txt"), "old after");
    EXPECT_FALSE(fs::exists(dir.app() / "before.txtup"));
    EXPECT_FALSE(fs::exists(dir.app() / "after.txtup"));
    EXPECT_TRUE(fs::exists(dir.manifest()));
}

// Each string of the list ends at its first zero code unit; what follows it is not part
// of the name and never reaches the server or the disk.
TEST_F(FileUpdaterTest, AnEntryEndsAtItsFirstZeroCodeUnit) {
    dir.Install("a.txt", "old a");
    dir.Publish("a.txt", "new a");
    const std::wstring base = dir.BaseUrl();
    dir.WriteManifest(base + std::wstring(L"\0ignored/", 10),
                      {std::wstring(L"a.txt\0garbage", 13)});

    EXPECT_EQ(Pass(), update::kUpdateCompleted);
    EXPECT_EQ(dir.Installed("a.txt"), "new a");
    EXPECT_EQ(ReadFile(Backup("a.txt")), "old a");
    const std::vector<std::string> requests = dir.server().Requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "/a.txt"), requests.end());
    for (const std::string& request : requests) {
        EXPECT_EQ(request.find("garbage"), std::string::npos) << request;
        EXPECT_EQ(request.find("ignored"), std::string::npos) << request;
    }
}

// A list the pass cannot read whole changes nothing: no request, every name as it was
// byte for byte (the lock aside), the list itself included. Each row installs "old NAME"
// and publishes "new NAME" for each of its files, then spoils the list.
struct UnreadableList {
    const char* name;
    std::vector<std::string> files;
    std::function<void(AppDirectory&)> spoil;
};

VLTO_PRINTS_ITS_NAME(UnreadableList)

class UnreadableListTest : public ::testing::TestWithParam<UnreadableList> {
protected:
    AppDirectory dir;
};

TEST_P(UnreadableListTest, ChangesNothing) {
    const UnreadableList& c = GetParam();
    std::vector<std::wstring> entries;
    for (const std::string& file : c.files) {
        dir.Install(file, "old " + file);
        dir.Publish(file, "new " + file);
        entries.push_back(fs::path(file).wstring());
    }
    dir.WriteManifest(dir.BaseUrl(), entries);
    c.spoil(dir);
    ASSERT_FALSE(HasFailure());
    const std::string before = SnapshotTree(dir.app());

    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUnreadableManifest);
    EXPECT_EQ(TreeBesidesTheLock(dir.app()), before);
    for (const std::string& file : c.files) EXPECT_EQ(dir.Installed(file), "old " + file);
    EXPECT_TRUE(dir.server().Requests().empty());
}

const UnreadableList kUnreadableLists[] = {
    {"CutInsideTheEntrysData",
     {"a.txt"},
     [](AppDirectory& dir) {
         WriteFile(dir.app() / "update" / "left.over", "staged earlier");
         const std::string whole = ReadFile(dir.manifest());
         WriteFile(dir.manifest(), whole.substr(0, whole.size() - 4));
     }},
    // The whole list is read before the first entry is applied: a list cut inside its
    // second entry installs not even the first.
    {"CutInsideALaterEntry",
     {"first.txt", "second.txt"},
     [](AppDirectory& dir) {
         const std::string whole = ReadFile(dir.manifest());
         // "second.txt" is the last field: cut after its third code unit.
         const std::size_t second = whole.rfind("10 ");
         ASSERT_NE(second, std::string::npos);
         WriteFile(dir.manifest(), whole.substr(0, second + 3 + 6));
     }},
    {"ADirectoryThatCannotBeOpened",
     {"a.txt"},
     [](AppDirectory& dir) {
         fs::remove(dir.manifest());
         fs::create_directories(dir.manifest() / "sub");
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, UnreadableListTest, ::testing::ValuesIn(kUnreadableLists), CaseName());

// Run says what kept the release back, in the same words Update's number and the report's
// result line give; a refusal that a system call caused carries that call's code.
TEST_F(FileUpdaterTest, RunSaysWhatKeptTheReleaseBack) {
    dir.Install("a.txt", "old");
    dir.Publish("a.txt", "new");
    const struct {
        const char* name;
        std::function<void()> arrange;
        update::Refusal refusal;
        update::Step step;
        int cause;  // the system's code behind the refusal, or 0
        int result;
    } cases[] = {
        {"NoManifest", [] {}, update::Refusal::kNoManifest, update::Step::kManifest, 0,
         update::kNoManifest},
        {"DirectoryAtTheManifest",
         [&] { fs::create_directories(dir.manifest() / "sub"); },
         update::Refusal::kManifestRejected, update::Step::kManifest, EISDIR,
         update::kUnreadableManifest},
        {"ListCutShort",
         [&] {
             dir.WriteManifest(dir.BaseUrl(), {L"a.txt"});
             const std::string whole = ReadFile(dir.manifest());
             WriteFile(dir.manifest(), whole.substr(0, whole.size() - 4));
         },
         update::Refusal::kManifestUnreadable, update::Step::kManifest, 0,
         update::kUnreadableManifest},
        {"NoIndexAtTheBaseUrl",
         [&] { dir.WriteManifest(dir.BaseUrl() + L"elsewhere/", {L"a.txt"}); },
         update::Refusal::kIndexNotDownloaded, update::Step::kIndex, 0,
         update::kReleaseNotApplied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const update::Outcome run = FileUpdater(dir.app()).Run();
        EXPECT_EQ(run.code, update::MakeErrorCode(c.refusal)) << run.code.message();
        EXPECT_EQ(run.step, c.step);
        EXPECT_EQ(run.cause.value(), c.cause) << run.cause.message();
        EXPECT_EQ(update::PassResult(run), c.result);
        const std::string report = ReadFile(dir.app() / "update_report");
        EXPECT_NE(report.find("\nresult " + std::to_string(c.result) + "\n"), std::string::npos)
            << report;
        fs::remove_all(dir.manifest());
        EXPECT_EQ(dir.Installed("a.txt"), "old");
    }
}

TEST_F(FileUpdaterTest, ManifestThatCannotBeOpenedCountsAsUnreadable) {
    fs::create_directories(dir.manifest() / "sub");
    EXPECT_EQ(Pass(), update::kUnreadableManifest);
    EXPECT_TRUE(fs::is_directory(dir.manifest() / "sub"));
}

}  // namespace
}  // namespace vlto::test
