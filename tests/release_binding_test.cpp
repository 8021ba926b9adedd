// An index belongs to the release published at the base URL it names. The built updater
// in a real application directory, releases on a loopback server: another genuine release
// served where the manifest's release was promised is refused as not applied, and an index
// that names no base URL is refused once one that named it was installed.
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/installed_programs.hpp"
#include "support/named_cases.hpp"

#include "update/release_index.hpp"
#include "update/release_record.hpp"
#include "update/wide_text.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

namespace vlto::test {
namespace {

const std::string kInterfaceStart("-i\0002014071600+-u\0\n", 18);

// The record a release bound to its base leaves: that fact, and the key that signed it.
std::string BoundRecordOf(const AppDirectory& dir) {
    return "vlto-release-record 1\nbound-to-base 1\nsigned-by " + dir.key().PublicKeyLine() + "\n";
}

update::IndexHeader BoundTo(const std::string& base) {
    update::IndexHeader header;
    header.base = base;
    return header;
}

// Puts a release of `files` (path, content) in `folder` of the served tree and signs it.
void PublishRelease(AppDirectory& dir, const fs::path& folder,
                    const std::vector<std::pair<std::string, std::string>>& files,
                    std::uint64_t sequence, const update::IndexHeader& header) {
    boost::system::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    for (const auto& [path, content] : files) WriteFile(Under(folder, path), content);
    dir.key().SignRelease(folder, sequence, header);
}

std::string ReportOf(const AppDirectory& dir) { return ReadFile(dir.app() / "update_report"); }

// The pass refused the release as not applied and left everything as it was.
// `reported`: the report's sequence line, "-" when the index was refused.
void ExpectNotApplied(AppDirectory& dir, const ProcessResult& run, const std::string& installedA,
                      const std::string& sequence, const std::string& reported = "-") {
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(dir.Installed("a.dll"), installedA);
    EXPECT_EQ(dir.Installed("b.dat"), "b 100");
    EXPECT_EQ(ReadFile(dir.app() / "update_sequence"), sequence);
    EXPECT_TRUE(fs::exists(dir.manifest()));
    EXPECT_FALSE(fs::exists(dir.app() / "update_journal"));
    EXPECT_EQ(StartsOf(dir.app(), "vlto_update_ui.exe"), kInterfaceStart);
    EXPECT_FALSE(fs::exists(dir.app() / "Ostrivan.exe.log"));
    EXPECT_NE(ReportOf(dir).find("result 3\nsequence " + reported + "\n"), std::string::npos)
        << ReportOf(dir);
}

// How the release that is not the manifest's names its base URL, given the server.
struct SubstituteCase {
    const char* name;
    const char* folder;  // where the manifest's release is published (UTF-8)
    std::function<std::string(const HttpServer&)> substituteBase;
};
VLTO_PRINTS_ITS_NAME(SubstituteCase)

const SubstituteCase kSubstitutes[] = {
    {"AnotherFolderOfTheSameServer", "current",
     [](const HttpServer& server) { return server.Url("elsewhere/"); }},
    {"AnotherNameOfTheSameHost", "current",
     [](const HttpServer& server) {
         return "http://localhost:" + std::to_string(server.port()) + "/current/";
     }},
    {"TheSameFolderWithoutItsSlash", "current",
     [](const HttpServer& server) { return server.Url("current"); }},
    // The manifest names the folder as the application writes it; the index as a request
    // carries it. The genuine release installs only when both are compared in that form.
    {"AFolderWhoseNameIsEncoded", "rel \xC3\xBC",
     [](const HttpServer& server) { return server.Url("elsewhere/"); }},
};

class SubstitutedReleaseTest : public ::testing::TestWithParam<SubstituteCase> {};

TEST_P(SubstitutedReleaseTest, IsRefusedAsNotAppliedAndTheGenuineReleaseInstallsAfter) {
    const SubstituteCase& c = GetParam();
    AppDirectory dir;
    dir.Install("a.dll", "a 100");
    dir.Install("b.dat", "b 100");
    WriteFile(dir.app() / "update_sequence", "100\n");
    const fs::path served = Under(dir.release(), c.folder);
    const std::string wideFolder = std::string(c.folder) + "/";
    const std::wstring manifestBase =
        update::WideFromUtf8(dir.server().Url()) + update::WideFromUtf8(wideFolder);
    dir.WriteManifest(manifestBase, {L"a.dll", L"b.dat"});
    const fs::path updater = InstallPrograms(dir.app());

    // The manifest's base URL as a request carries it.
    std::string base = dir.server().Url();
    for (const unsigned char byte : wideFolder) {
        static const char kHex[] = "0123456789ABCDEF";
        if (byte == ' ' || byte >= 0x80) {
            base += '%';
            base += kHex[byte >> 4];
            base += kHex[byte & 0x0F];
        } else {
            base += static_cast<char>(byte);
        }
    }

    // Release 200, genuine and published elsewhere, is what the manifest's URL serves.
    const std::string substitute = c.substituteBase(dir.server());
    PublishRelease(dir, served, {{"a.dll", "a 200"}}, 200, BoundTo(substitute));
    ExpectNotApplied(dir, RunUpdater(updater), "a 100", "100\n");
    EXPECT_FALSE(fs::exists(dir.app() / "update_release_record"));
    EXPECT_FALSE(fs::exists(dir.app() / "update_backup"));
    const std::string report = ReportOf(dir);
    EXPECT_NE(report.find("failed\tindex\tupdate_index\tthe index belongs to a release "
                          "published at another base URL: the index names " +
                          substitute + ", the manifest " + base + "\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("\nskipped"), std::string::npos) << report;

    // Release 300 as the vendor published it there.
    PublishRelease(dir, served, {{"a.dll", "a 300"}, {"b.dat", "b 300"}}, 300, BoundTo(base));
    const ProcessResult run = RunUpdater(updater);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(dir.Installed("a.dll"), "a 300");
    EXPECT_EQ(dir.Installed("b.dat"), "b 300");
    EXPECT_EQ(ReadFile(dir.app() / "update_sequence"), "300\n");
    EXPECT_EQ(ReadFile(dir.app() / "update_release_record"),
              BoundRecordOf(dir));
    EXPECT_FALSE(fs::exists(dir.manifest()));
    EXPECT_EQ(StartsOf(dir.app(), "Ostrivan.exe"), "\n");
    EXPECT_NE(ReportOf(dir).find("result 0\nsequence 300\n"), std::string::npos) << ReportOf(dir);
}

INSTANTIATE_TEST_SUITE_P(Base, SubstitutedReleaseTest, ::testing::ValuesIn(kSubstitutes),
                         CaseName());

// What stands at the record's name when an index without a base URL arrives, after one
// with it was installed, and whether that index is then installed.
struct RecordCase {
    const char* name;
    std::function<std::string(const fs::path& record)> change;  // empty, or why it cannot run
    bool unboundInstalls;
};
VLTO_PRINTS_ITS_NAME(RecordCase)

std::string Run(const std::vector<std::string>& argv) {
    const ProcessResult run = RunProcess(argv);
    return run.exitCode == 0 ? std::string() : argv.front() + ": " + run.err;
}

const RecordCase kRecords[] = {
    {"TheRecordAsTheUpdaterLeftIt", [](const fs::path&) { return std::string(); }, false},
    // Damage to the updater's own file never relaxes the check.
    {"TheUpdatersOwnRecordDamaged",
     [](const fs::path& record) {
         WriteFile(record, "vlto-release-record 1\nbound-to-base 0\n");
         return std::string();
     },
     false},
    {"TheUpdatersOwnRecordOfAnotherFormat",
     [](const fs::path& record) {
         WriteFile(record, "vlto-release-record 2\n");
         return std::string();
     },
     false},
    // Nothing the updater wrote: counted as no record, as for an install of before.
    {"ARecordOfAnotherUser",
     [](const fs::path& record) {
         if (::geteuid() != 0) return std::string("chown to another uid needs root");
         return Run({"chown", "54321:54321", record.string()});
     },
     true},
    {"ARecordOthersMayWrite",
     [](const fs::path& record) { return Run({"chmod", "0646", record.string()}); }, true},
    {"ALinkToARecord",
     [](const fs::path& record) {
         const fs::path target = record.parent_path().parent_path() / "elsewhere_record";
         fs::rename(record, target);
         fs::create_symlink(target, record);
         return std::string();
     },
     true},
};

class UnboundIndexTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(UnboundIndexTest, IsInstalledUntilABoundOneWasAndThenRefused) {
    const RecordCase& c = GetParam();
    AppDirectory dir;
    dir.Install("a.dll", "a 100");
    dir.Install("b.dat", "b 100");
    const fs::path served = dir.release() / "current";
    const std::string base = dir.server().Url("current/");
    dir.WriteManifest(update::WideFromUtf8(base), {L"a.dll"});
    const fs::path updater = InstallPrograms(dir.app());
    const fs::path record = dir.app() / "update_release_record";

    // An install of before takes an index without the line, and records no binding for it
    // (only the key that signed it).
    PublishRelease(dir, served, {{"a.dll", "a 150"}}, 150, {});
    EXPECT_EQ(RunUpdater(updater).exitCode, 0);
    EXPECT_EQ(dir.Installed("a.dll"), "a 150");
    EXPECT_FALSE(update::ReadReleaseRecord(dir.app()).boundToBase);

    dir.WriteManifest(update::WideFromUtf8(base), {L"a.dll"});
    PublishRelease(dir, served, {{"a.dll", "a 200"}}, 200, BoundTo(base));
    const ProcessResult bound = RunUpdater(updater);
    EXPECT_EQ(bound.exitCode, 0);
    ASSERT_EQ(dir.Installed("a.dll"), "a 200");
    ASSERT_EQ(ReadFile(record), BoundRecordOf(dir));

    if (const std::string skip = c.change(record); !skip.empty()) GTEST_SKIP() << skip;
    // The main program that run started may write its log after the run has ended: the logs
    // are cleared only once it has, so that the next run is judged by its own starts alone.
    EXPECT_EQ(StartsOfRun(dir.app(), "Ostrivan.exe", bound.runTag), 1);
    fs::remove(dir.app() / "vlto_update_ui.exe.log");
    fs::remove(dir.app() / "Ostrivan.exe.log");
    dir.WriteManifest(update::WideFromUtf8(base), {L"a.dll"});
    PublishRelease(dir, served, {{"a.dll", "a 300"}}, 300, {});
    const ProcessResult run = RunUpdater(updater);
    if (c.unboundInstalls) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(dir.Installed("a.dll"), "a 300");
        EXPECT_NE(ReportOf(dir).find("result 0\n"), std::string::npos) << ReportOf(dir);
        return;
    }
    ExpectNotApplied(dir, run, "a 200", "200\n");
    EXPECT_NE(ReportOf(dir).find("failed\tindex\tupdate_index\tthe index names no base URL, and "
                                 "an installed release's index named one\n"),
              std::string::npos)
        << ReportOf(dir);

    // The vendor's next release, with the line, installs.
    PublishRelease(dir, served, {{"a.dll", "a 400"}}, 400, BoundTo(base));
    EXPECT_EQ(RunUpdater(updater).exitCode, 0);
    EXPECT_EQ(dir.Installed("a.dll"), "a 400");
    EXPECT_EQ(ReadFile(record), BoundRecordOf(dir));
}

INSTANTIATE_TEST_SUITE_P(Record, UnboundIndexTest, ::testing::ValuesIn(kRecords), CaseName());

// The record is written with the commit: a record that cannot be written fails the release
// and leaves everything as it was.
TEST(ReleaseRecordWrite, ARecordThatCannotBeWrittenFailsTheRelease) {
    AppDirectory dir;
    dir.Install("a.dll", "a 100");
    dir.Install("b.dat", "b 100");
    WriteFile(dir.app() / "update_sequence", "100\n");
    const std::string base = dir.server().Url("current/");
    dir.WriteManifest(update::WideFromUtf8(base), {L"a.dll"});
    const fs::path updater = InstallPrograms(dir.app());
    PublishRelease(dir, dir.release() / "current", {{"a.dll", "a 200"}}, 200, BoundTo(base));
    // A directory at the record's temporary name: the new record cannot be made.
    fs::create_directories(dir.app() / "update_release_record.new" / "held");

    ExpectNotApplied(dir, RunUpdater(updater), "a 100", "100\n", "200");
    EXPECT_NE(ReportOf(dir).find("failed\trecord\tupdate_release_record\t"), std::string::npos)
        << ReportOf(dir);
    EXPECT_FALSE(fs::exists(dir.app() / "update_release_record"));
    EXPECT_FALSE(fs::exists(dir.app() / "a.dllup"));

    fs::remove_all(dir.app() / "update_release_record.new");
    EXPECT_EQ(RunUpdater(updater).exitCode, 0);
    EXPECT_EQ(dir.Installed("a.dll"), "a 200");
    EXPECT_EQ(ReadFile(dir.app() / "update_sequence"), "200\n");
    EXPECT_EQ(ReadFile(dir.app() / "update_release_record"),
              BoundRecordOf(dir));
}

}  // namespace
}  // namespace vlto::test
