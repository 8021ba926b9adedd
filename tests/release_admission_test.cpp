// Which genuine releases an install takes: the built updater in a real application
// directory, releases on a loopback server. An index of a channel that `update_channel`
// does not list, or of none where the file stands, is refused as not applied (3); a
// release rolled out to part of the installs that has not drawn this one is deferred (6):
// nothing changes, the manifest stays, and the application is started, not the update
// interface. A raise of the share keeps the buckets; a release of other files draws anew.
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/installed_programs.hpp"
#include "support/named_cases.hpp"
#include "support/rollout_buckets.hpp"

#include "update/release_index.hpp"
#include "update/rollout.hpp"
#include "update/sha256.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vlto::test {
namespace {

std::string ReportOf(const AppDirectory& dir) { return ReadFile(dir.app() / "update_report"); }

// One application of a.txt "v1" at release 100, its manifest naming a.txt.
class Install {
public:
    Install() {
        dir_.Install("a.txt", "v1");
        WriteFile(dir_.app() / "update_sequence", "100\n");
        updater_ = InstallPrograms(dir_.app());
    }
    AppDirectory& dir() { return dir_; }
    const fs::path& app() const { return dir_.app(); }

    // Publishes a.txt holding `content` as release `sequence` with `header`, writes the
    // manifest and runs the updater, with the logs of the run before cleared.
    ProcessResult Run(const std::string& content, std::uint64_t sequence,
                      const update::IndexHeader& header) {
        WriteFile(dir_.release() / "a.txt", content);
        dir_.key().SignRelease(dir_.release(), sequence, header);
        if (!fs::exists(dir_.manifest())) dir_.WriteManifest(dir_.BaseUrl(), {L"a.txt"});
        const ProcessResult run = RunUpdater(updater_);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }

    // Which program the run started: "Ostrivan.exe" or "vlto_update_ui.exe", waited for
    // (the updater does not wait for it) with a generous bound; empty when neither came.
    std::string Started(const ProcessResult& run) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            for (const char* program : {"Ostrivan.exe", "vlto_update_ui.exe"}) {
                const fs::path runs = app() / (std::string(program) + ".runs");
                if (!fs::exists(runs)) continue;
                std::istringstream lines(ReadFile(runs));
                for (std::string line; std::getline(lines, line);)
                    if (line == run.runTag) return program;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return "";
    }

private:
    AppDirectory dir_;
    fs::path updater_;
};

update::IndexHeader Header(const std::string& channel, const std::string& rollout = "") {
    update::IndexHeader header;
    header.channel = channel;
    if (!rollout.empty()) {
        header.rollout = rollout;
        header.rolloutBasisPoints = static_cast<std::uint32_t>(std::stoul(rollout));
    }
    return header;
}

// What stands at update_channel, the index's channel, and what becomes of the release.
struct ChannelCase {
    const char* name;
    // Puts update_channel in place; returns why the case cannot run here, or empty.
    std::function<std::string(const fs::path& file)> place;
    const char* indexChannel;  // "" for an index without the line
    const char* refusal;       // the report's reason; nullptr: the release installs
};
VLTO_PRINTS_ITS_NAME(ChannelCase)

std::function<std::string(const fs::path&)> Holding(const std::string& text) {
    return [text](const fs::path& file) {
        WriteFile(file, text);
        return std::string();
    };
}

std::string Shell(const std::string& command) {
    return std::system(command.c_str()) == 0 ? std::string() : command + " failed";
}

const char kUnread[] =
    "update_channel cannot be taken as the channels this install takes, so no release is: ";

const ChannelCase kChannelCases[] = {
    // Without the file every channel is taken, and so is an index without one.
    {"NoListAndABetaIndex", [](const fs::path&) { return std::string(); }, "beta", nullptr},
    {"NoListAndNoChannel", [](const fs::path&) { return std::string(); }, "", nullptr},
    {"StableAtAStableInstall", Holding("stable\n"), "stable", nullptr},
    {"BetaAtAStableInstall", Holding("stable\n"), "beta",
     "the index is of a channel that update_channel does not list: the index is of channel "
     "beta, update_channel lists stable"},
    {"NoChannelAtAStableInstall", Holding("stable\n"), "",
     "the index names no channel, and update_channel names the channels this install takes: "
     "stable"},
    {"OneOfTwoChannelsWithCrLfAndNoLastLineEnd", Holding("stable\r\nbeta"), "beta", nullptr},
    // Names are compared byte for byte.
    {"AnotherCase", Holding("Stable\n"), "stable",
     "the index is of a channel that update_channel does not list: the index is of channel "
     "stable, update_channel lists Stable"},
    // A list that cannot be judged never widens what the install takes.
    {"AnEmptyLine", Holding("stable\n\nbeta\n"), "stable",
     "update_channel cannot be taken as the channels this install takes, so no release is: "
     "it is not one channel name a line"},
    {"AnEmptyList", Holding(""), "stable",
     "update_channel cannot be taken as the channels this install takes, so no release is: "
     "it is not one channel name a line"},
    {"AListOthersMayWrite",
     [](const fs::path& file) {
         WriteFile(file, "stable\nbeta\n");
         return Shell("chmod 0666 '" + file.string() + "'");
     },
     "beta",
     "update_channel cannot be taken as the channels this install takes, so no release is: "
     "it is not the updater's own (another user's, writable by others, or no regular file)"},
    {"AListOfAnotherUser",
     [](const fs::path& file) {
         if (::geteuid() != 0) return std::string("chown to another uid needs root");
         WriteFile(file, "stable\nbeta\n");
         return Shell("chown 54321:54321 '" + file.string() + "'");
     },
     "beta",
     "update_channel cannot be taken as the channels this install takes, so no release is: "
     "it is not the updater's own (another user's, writable by others, or no regular file)"},
    {"ALinkToAList",
     [](const fs::path& file) {
         const fs::path target = file.parent_path().parent_path() / "elsewhere_channels";
         WriteFile(target, "stable\nbeta\n");
         fs::create_symlink(target, file);
         return std::string();
     },
     "beta",
     "update_channel cannot be taken as the channels this install takes, so no release is: "
     "it is not the updater's own (another user's, writable by others, or no regular file)"},
};

class ChannelTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelTest, AnIndexIsTakenOnlyOfAListedChannel) {
    const ChannelCase& c = GetParam();
    Install install;
    if (const std::string why = c.place(install.app() / "update_channel"); !why.empty())
        GTEST_SKIP() << why;
    const ProcessResult run = install.Run("v2", 200, Header(c.indexChannel));
    const std::string report = ReportOf(install.dir());
    if (c.refusal == nullptr) {
        EXPECT_EQ(install.dir().Installed("a.txt"), "v2");
        EXPECT_NE(report.find("result 0\nsequence 200\n"), std::string::npos) << report;
        EXPECT_EQ(install.Started(run), "Ostrivan.exe");
        return;
    }
    EXPECT_EQ(install.dir().Installed("a.txt"), "v1");
    EXPECT_EQ(ReadFile(install.app() / "update_sequence"), "100\n");
    EXPECT_TRUE(fs::exists(install.dir().manifest()));
    EXPECT_FALSE(fs::exists(install.app() / "update_backup"));
    EXPECT_NE(report.find("result 3\n"), std::string::npos) << report;
    EXPECT_NE(report.find(std::string("failed\tindex\tupdate_index\t") + c.refusal + "\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(install.Started(run), "vlto_update_ui.exe");
}

INSTANTIATE_TEST_SUITE_P(Channel, ChannelTest, ::testing::ValuesIn(kChannelCases), CaseName());

std::string DeferredLine(std::uint32_t share, std::uint32_t bucket) {
    return "deferred\trollout\tupdate_index\tthe release is rolled out to part of the installs, "
           "not yet to this one: rollout " +
           std::to_string(share) + " of 10000 basis points, bucket " + std::to_string(bucket) +
           "\n";
}

// The install's files, records and manifest, each with its content. Left out: the
// staging directory (a pass that fetched an index leaves it there, whatever became of the
// release), the report and the lock every pass writes, and what the recorders log.
std::string StateOf(const fs::path& app) {
    std::vector<std::string> items;
    for (fs::recursive_directory_iterator it(app), end; it != end; ++it) {
        const std::string name = fs::relative(it->path(), app).generic_string();
        if (name == "update") {
            it.disable_recursion_pending();
            continue;
        }
        const std::string extension = it->path().extension().string();
        if (name == "update_report" || name == "update_lock" || extension == ".log" ||
            extension == ".runs")
            continue;
        items.push_back(name + (fs::is_regular_file(it->symlink_status())
                                    ? ": " + update::HexDigest(update::Sha256Of(ReadFile(it->path())))
                                    : std::string(" (not a file)")));
    }
    std::sort(items.begin(), items.end());
    std::string state;
    for (const std::string& item : items) state += item + "\n";
    return state;
}

// A release deferred for this install leaves it exactly as it was and starts the
// application; the bucket stays when the share is raised, so the first share above it
// takes the install in; the next release, of other files, draws anew. The buckets are
// the table's, which the Windows build is held to as well.
TEST(Rollout, ADeferredReleaseChangesNothingAndARaisePastTheBucketTakesTheInstallIn) {
    for (const ReleaseBucket& row : kReleaseBuckets) {
        if (std::string(row.content) != "v2") continue;
        SCOPED_TRACE(row.name);
        Install install;
        WriteFile(install.app() / "update_install_id", std::string(row.installId) + "\n");
        const std::string share = std::to_string(row.bucket);
        install.dir().WriteManifest(install.dir().BaseUrl(), {L"a.txt"});
        const std::string before = StateOf(install.app());

        const ProcessResult deferred = install.Run("v2", 200, Header("", share));
        EXPECT_EQ(StateOf(install.app()), before);
        std::string report = ReportOf(install.dir());
        EXPECT_NE(report.find("result 6\nsequence 200\n" + DeferredLine(row.bucket, row.bucket)),
                  std::string::npos)
            << report;
        EXPECT_EQ(report.find("failed"), std::string::npos) << report;
        // Not the update interface, which would find the release again and start this
        // program again at once.
        EXPECT_EQ(install.Started(deferred), "Ostrivan.exe");

        // Re-signed with a higher number and one more basis point: the same files, the
        // same bucket, now below the share.
        const ProcessResult raised = install.Run("v2", 201, Header("", std::to_string(row.bucket + 1)));
        EXPECT_EQ(install.dir().Installed("a.txt"), "v2");
        report = ReportOf(install.dir());
        EXPECT_NE(report.find("result 0\nsequence 201\n"), std::string::npos) << report;
        EXPECT_EQ(install.Started(raised), "Ostrivan.exe");
        EXPECT_FALSE(fs::exists(install.dir().manifest()));
        EXPECT_EQ(ReadFile(install.app() / "update_install_id"), std::string(row.installId) + "\n");
    }
}

TEST(Rollout, TheNextReleaseDrawsAnew) {
    const ReleaseBucket& first = kReleaseBuckets[0];
    const ReleaseBucket& next = kReleaseBuckets[1];
    ASSERT_STREQ(first.installId, next.installId);
    Install install;
    WriteFile(install.app() / "update_install_id", std::string(first.installId) + "\n");
    // Every install whose bucket is below the first release's share is in it; the next
    // release's share is the same, and this install's new bucket lies above it.
    const std::string share = std::to_string(next.bucket);
    ASSERT_LT(next.bucket, first.bucket);
    install.Run(first.content, 200, Header("", std::to_string(first.bucket + 1)));
    ASSERT_EQ(install.dir().Installed("a.txt"), first.content) << ReportOf(install.dir());
    install.dir().WriteManifest(install.dir().BaseUrl(), {L"a.txt"});
    install.Run(next.content, 300, Header("", share));
    EXPECT_EQ(install.dir().Installed("a.txt"), first.content);
    EXPECT_NE(ReportOf(install.dir()).find("result 6\nsequence 300\n" + DeferredLine(next.bucket, next.bucket)),
              std::string::npos)
        << ReportOf(install.dir());
}

// The two ends of the share: 10000, or no line, takes every install without drawing an id;
// 0 takes none, with the id drawn on first need and kept.
TEST(Rollout, AWholeRolloutNeedsNoIdAndAHaltDefersEveryInstall) {
    for (const char* whole : {"", "10000"}) {
        SCOPED_TRACE(std::string("rollout ") + whole);
        Install install;
        install.Run("v2", 200, Header("", whole));
        EXPECT_EQ(install.dir().Installed("a.txt"), "v2");
        EXPECT_FALSE(fs::exists(install.app() / "update_install_id"));
    }

    Install install;
    const ProcessResult halted = install.Run("v2", 200, Header("", "0"));
    EXPECT_EQ(install.dir().Installed("a.txt"), "v1");
    EXPECT_EQ(install.Started(halted), "Ostrivan.exe");
    const std::string id = ReadFile(install.app() / "update_install_id");
    ASSERT_EQ(id.size(), 33u) << id;
    ASSERT_TRUE(update::IsInstallId(id.substr(0, 32))) << id;
    update::ReleaseIndex index;
    ASSERT_TRUE(index.Parse(ReadFile(install.dir().release() / "update_index")));
    const std::uint32_t bucket = update::RolloutBucket(id.substr(0, 32), index.filesDigest());
    EXPECT_NE(ReportOf(install.dir()).find("result 6\nsequence 200\n" + DeferredLine(0, bucket)),
              std::string::npos)
        << ReportOf(install.dir());
    install.Run("v2", 201, Header("", "0"));
    EXPECT_EQ(ReadFile(install.app() / "update_install_id"), id);
    EXPECT_NE(ReportOf(install.dir()).find(DeferredLine(0, bucket)), std::string::npos);
}

// The channel is judged first: a release of another channel is refused, halted or not,
// and draws no id.
TEST(Rollout, AReleaseOfAnotherChannelIsRefusedBeforeAnyDraw) {
    Install install;
    WriteFile(install.app() / "update_channel", "stable\n");
    const ProcessResult run = install.Run("v2", 200, Header("beta", "0"));
    EXPECT_NE(ReportOf(install.dir()).find("result 3\n"), std::string::npos)
        << ReportOf(install.dir());
    EXPECT_EQ(install.Started(run), "vlto_update_ui.exe");
    EXPECT_FALSE(fs::exists(install.app() / "update_install_id"));
}

}  // namespace
}  // namespace vlto::test
