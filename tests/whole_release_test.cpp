// A release is applied whole or not at all, as its users meet it: the built updater in a
// real application directory, a release of several files on a loopback server, and one
// thing wrong in the middle of it. Nothing may be replaced, the manifest stays, the update
// interface takes over as for any pass that did not complete, and update_report names
// what went wrong; once the cause is gone, a rerun installs the whole release.
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/installed_programs.hpp"
#include "support/named_cases.hpp"
#include "support/system_tools.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vlto::test {
namespace {

// The release: an installed file on either side of the one that goes wrong, and a new one.
struct ReleaseFile {
    const char* path;
    const char* old;  // nullptr: not installed before
};
const ReleaseFile kRelease[] = {
    {"a.dll", "a old"},
    {"lib/middle.dat", "middle old"},
    {"z.txt", "z old"},
    {"added/new.dat", nullptr},
};

std::string NewOf(const std::string& path) { return path + " new"; }

struct WholeCase {
    const char* name;
    // Puts the fault in; what it returns, called later, takes it out again. An empty
    // string from `skip` says why the case cannot run here.
    std::function<std::function<void()>(AppDirectory&)> fault;
    const char* reported;  // what update_report must name
    std::function<std::string()> skip = [] { return std::string(); };
};

VLTO_PRINTS_ITS_NAME(WholeCase)

const WholeCase kCases[] = {
    {"FileMissingOnTheServer",
     [](AppDirectory& dir) {
         dir.server().SetRules(R"({"lib/middle.dat": {"status": 404, "body": "not here"}})");
         return std::function<void()>([&dir] { dir.server().SetRules("{}"); });
     },
     "lib/middle.dat"},
    {"FileEditedAfterSigning",
     [](AppDirectory& dir) {
         WriteFile(dir.release() / "lib" / "middle.dat", "middle tampered");
         return std::function<void()>(
             [&dir] { WriteFile(dir.release() / "lib" / "middle.dat", NewOf("lib/middle.dat")); });
     },
     "lib/middle.dat"},
    {"IndexNotSigned",
     [](AppDirectory& dir) {
         const fs::path signature = dir.release() / "update_index.minisig";
         const std::string genuine = ReadFile(signature);
         std::string forged = genuine;
         forged[forged.size() / 2] = forged[forged.size() / 2] == 'A' ? 'B' : 'A';
         WriteFile(signature, forged);
         return std::function<void()>([signature, genuine] { WriteFile(signature, genuine); });
     },
     "update_index"},
    // A rename that fails for root too: the installed file is immutable.
    {"RenameRefused",
     [](AppDirectory& dir) {
         const fs::path installed = dir.app() / "lib" / "middle.dat";
         if (!Chattr("+i", installed).empty()) return std::function<void()>();
         return std::function<void()>([installed] { Chattr("-i", installed); });
     },
     "lib/middle.dat"},
    // The record of the release cannot be written: a directory stands at its name.
    {"RecordCannotBeWritten",
     [](AppDirectory& dir) {
         const fs::path record = dir.app() / "update_sequence";
         fs::create_directories(record / "inside");
         return std::function<void()>([record] { fs::remove_all(record); });
     },
     "update_sequence"},
};

class WholeReleaseTest : public ::testing::TestWithParam<WholeCase> {
protected:
    void SetUp() override {
        for (const ReleaseFile& f : kRelease) {
            if (f.old != nullptr) dir.Install(f.path, f.old);
            dir.Publish(f.path, NewOf(f.path));
            entries.push_back(fs::path(f.path).wstring());
        }
        // A backup of the version before: a release that is not applied leaves it as it is.
        WriteFile(dir.app() / "update_backup" / "a.dll", "a before old");
        dir.WriteManifest(dir.BaseUrl(), entries);
        updater = InstallPrograms(dir.app());
    }

    AppDirectory dir;
    std::vector<std::wstring> entries;
    fs::path updater;
};

TEST_P(WholeReleaseTest, NothingIsReplacedAndARerunInstallsTheWholeRelease) {
    const WholeCase& c = GetParam();
    const std::function<void()> removeFault = c.fault(dir);
    if (!removeFault) GTEST_SKIP() << "the fault cannot be made here (chattr needs root on ext4)";

    const ProcessResult run = RunUpdater(updater);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    for (const ReleaseFile& f : kRelease) {
        if (f.old != nullptr) {
            EXPECT_EQ(dir.Installed(f.path), f.old) << f.path;
        } else {
            EXPECT_FALSE(dir.IsInstalled(f.path)) << f.path;
        }
        for (const char* suffix : {"up", "old"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(Under(dir.app(), f.path + std::string(suffix)))))
                << f.path << suffix << " is left behind";
        }
    }
    EXPECT_EQ(ReadFile(dir.app() / "update_backup" / "a.dll"), "a before old");
    EXPECT_FALSE(fs::exists(dir.app() / "update_backup" / "lib"));
    EXPECT_TRUE(fs::exists(dir.manifest()));
    EXPECT_FALSE(fs::exists(dir.app() / "update_journal"));
    EXPECT_FALSE(fs::is_regular_file(dir.app() / "update_sequence"));
    EXPECT_EQ(StartsOf(dir.app(), "vlto_update_ui.exe"), std::string("-i\0002014071600+-u\0\n", 18));
    // The updater starts one program or the other, and it has exited by now.
    EXPECT_FALSE(fs::exists(dir.app() / "Ostrivan.exe.log"));
    const std::string report = ReadFile(dir.app() / "update_report");
    EXPECT_NE(report.find("result 3\n"), std::string::npos) << report;
    EXPECT_NE(report.find(std::string("\t") + c.reported + "\t"), std::string::npos) << report;

    removeFault();
    const ProcessResult rerun = RunUpdater(updater);
    EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
    for (const ReleaseFile& f : kRelease) {
        EXPECT_EQ(dir.Installed(f.path), NewOf(f.path)) << f.path;
        if (f.old != nullptr)
            EXPECT_EQ(ReadFile(Under(dir.app() / "update_backup", f.path)), f.old) << f.path;
    }
    EXPECT_FALSE(fs::exists(dir.manifest()));
    EXPECT_EQ(StartsOf(dir.app(), "Ostrivan.exe"), "\n");
    EXPECT_NE(ReadFile(dir.app() / "update_report").find("result 0\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fault, WholeReleaseTest, ::testing::ValuesIn(kCases), CaseName());

// Entries that name no file of the release are skipped: the release beside them is
// installed, the manifest goes, and the report lists what was skipped and why.
TEST(WholeReleaseSkips, SkippedEntriesDoNotHoldTheReleaseBack) {
    AppDirectory dir;
    dir.Install("a.dll", "a old");
    dir.Publish("a.dll", "a new");
    dir.WriteManifest(dir.BaseUrl(), {L"..\\evil.txt", L"a.dll", L"not-in-the-index.txt", L""});
    const fs::path updater = InstallPrograms(dir.app());

    const ProcessResult run = RunUpdater(updater);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(dir.Installed("a.dll"), "a new");
    EXPECT_FALSE(fs::exists(dir.manifest()));
    EXPECT_EQ(StartsOf(dir.app(), "Ostrivan.exe"), "\n");
    const std::string report = ReadFile(dir.app() / "update_report");
    EXPECT_NE(report.find("result 0\nsequence 1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("skipped\tlookup\t..\\evil.txt\tthe entry is empty or climbs out\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("skipped\tlookup\tnot-in-the-index.txt\t"), std::string::npos) << report;
    EXPECT_EQ(report.find("failed"), std::string::npos) << report;
}

}  // namespace
}  // namespace vlto::test
