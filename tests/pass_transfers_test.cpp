// The pass's downloads side by side against a loopback server: bounded in number, each
// with its own bounds, and nothing replaced until every one has ended.
#include "update/file_updater.hpp"

#include "platform/platform.hpp"
#include "platform/common/transfer_limits.hpp"
#include "support/app_directory.hpp"
#include "support/scoped_calls.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>

namespace vlto::test {
namespace {

using update::FileUpdater;

std::vector<std::wstring> PublishMany(AppDirectory& dir, int count) {
    std::vector<std::wstring> entries;
    for (int i = 0; i < count; ++i) {
        const std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
        dir.Install(name, "old " + name);
        dir.Publish(name, "new " + name);
        entries.push_back(fs::path(name).wstring());
    }
    return entries;
}

// Over HTTP/1.1 the pass keeps as many transfers in flight as there are connections to
// one server, and never more.
TEST(PassTransfers, ReachTheBoundAndNeverExceedIt) {
    AppDirectory dir;
    const std::vector<std::wstring> entries = PublishMany(dir, 40);
    // Every file answers after a pause, so that the transfers overlap.
    std::string rules = "{";
    for (int i = 0; i < 40; ++i) {
        if (i != 0) rules += ", ";
        rules += "\"d" + std::to_string(i % 5) + "/f" + std::to_string(i) + "\": {\"delay\": 0.3}";
    }
    dir.server().SetRules(rules + "}");
    dir.WriteManifest(dir.BaseUrl(), entries);

    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);

    EXPECT_EQ(dir.server().MostRequestsAtOnce(), platform::kMaxConnectionsPerServer);
    for (int i = 0; i < 40; ++i) {
        const std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
        EXPECT_EQ(dir.Installed(name), "new " + name);
    }
}

// One transfer stalls for good, one fails, one is endless: the release is not applied,
// nothing is replaced, the pass ends within the transfers' own bounds, not the server's,
// and once the server is well a rerun installs the whole release.
TEST(PassTransfers, AFailingTransferEndsTheReleaseAndNothingIsReplaced) {
    AppDirectory dir;
    const std::vector<std::wstring> entries = PublishMany(dir, 12);
    dir.server().SetRules(R"({"d1/f1": {"stall_after": 0, "seconds": 150},
                              "d2/f2": {"status": 500, "body": "no"},
                              "d3/f3": {"endless": true}})");
    dir.WriteManifest(dir.BaseUrl(), entries);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kReleaseNotApplied);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "the pass with a stalled transfer took " << seconds << " s\n";

    for (int i = 0; i < 12; ++i) {
        const std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
        EXPECT_EQ(dir.Installed(name), "old " + name) << name;
        EXPECT_FALSE(fs::exists(dir.app() / (name + "up"))) << name;
    }
    EXPECT_FALSE(fs::exists(dir.app() / "update_backup"));
    EXPECT_TRUE(fs::exists(dir.manifest()));
    EXPECT_LT(seconds, 140.0) << "the stalled transfer was not given up";

    dir.server().SetRules("{}");
    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);
    for (int i = 0; i < 12; ++i) {
        const std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
        EXPECT_EQ(dir.Installed(name), "new " + name) << name;
        EXPECT_EQ(ReadFile(dir.app() / "update_backup" / name), "old " + name) << name;
    }
}

// Once one file has failed for good the release cannot be applied: no further transfer
// is started and the ones still running are ended, so that a release of many stalled
// files does not wait out each of them. The server's own record shows both.
TEST(PassTransfers, AFailedFileEndsTheTransfersStillRunningAndStartsNoMore) {
    AppDirectory dir;
    // It fails once the stalled one is surely under way.
    dir.Publish("a.fail", "fails after a second");
    dir.Publish("b.stall", "stalls for good");
    std::string rules = R"({"a.fail": {"delay": 1.0, "status": 500, "body": "no"},
                            "b.stall": {"stall_after": 0, "seconds": 150})";
    std::vector<std::wstring> entries{L"a.fail", L"b.stall"};
    constexpr int kOthers = 100;
    for (int i = 0; i < kOthers; ++i) {
        const std::string name = "c" + std::to_string(i);
        dir.Publish(name, "new " + name);
        rules += ", \"" + name + "\": {\"delay\": 0.3}";
        entries.push_back(fs::path(name).wstring());
    }
    dir.server().SetRules(rules + "}");
    dir.WriteManifest(dir.BaseUrl(), entries);

    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kReleaseNotApplied);

    // The index, its signature, and what the other connections fetched in the second
    // before the failure: far from every file.
    EXPECT_LT(dir.server().Requests().size(), 2 + kOthers / 2);
    std::vector<std::string> left;
    for (int i = 0; i < 100 && left.empty(); ++i) {
        left = dir.server().ClientsLeftDuringStall();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(left, std::vector<std::string>{"b.stall"}) << "the stalled transfer ran on";
    const std::string report = ReadFile(dir.app() / "update_report");
    EXPECT_NE(report.find("failed\tdownload\ta.fail\t"), std::string::npos) << report;
    EXPECT_EQ(report.find("b.stall"), std::string::npos) << "a transfer ended for it is no failure of its own";
}

// The staging directory of the files under b/ cannot be made.
platform::Status FailsForStagingOfB(const fs::path& directory) {
    if (directory.filename() == "b" && directory.parent_path().filename() == "update") return EACCES;
    return platform::NativeCalls().MakeDirectories(directory);
}

// A file that fails before its transfer is even asked for fails the release there: the
// files after it are handed to no transfer at all. Files are handed out in the order of
// the index, so the server's record shows a/ fetched and nothing of c/ asked for.
TEST(PassTransfers, AFileThatCannotBeStagedStartsNoFurtherDownload) {
    AppDirectory dir;
    std::vector<std::wstring> entries;
    for (const char* name : {"a/1", "a/2", "b/1", "c/1", "c/2", "c/3"}) {
        dir.Install(name, std::string("old ") + name);
        dir.Publish(name, std::string("new ") + name);
        entries.push_back(fs::path(name).wstring());
    }
    dir.WriteManifest(dir.BaseUrl(), entries);
    int result = -1;
    {
        test::ScopedCalls calls;
        calls->MakeDirectories = &FailsForStagingOfB;
        result = FileUpdater(dir.app()).Update();
    }

    EXPECT_EQ(result, update::kReleaseNotApplied);
    std::vector<std::string> asked;
    for (const std::string& request : dir.server().Requests())
        if (request != "/update_roots/1" && request != "/update_index" &&
            request != "/update_index.minisig") {
            asked.push_back(request);
        }
    // The two transfers of a/ run side by side: their requests come in either order.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"/a/1", "/a/2"})) << "a download started after the failure";
    const std::string report = ReadFile(dir.app() / "update_report");
    EXPECT_NE(report.find("failed\tdirectory\tb/1\t"), std::string::npos) << report;
    for (const char* name : {"a/1", "a/2", "b/1", "c/1", "c/2", "c/3"})
        EXPECT_EQ(dir.Installed(name), std::string("old ") + name) << name;
}

// A barrier that reports an error may have lost any copy: nothing is replaced, no
// temporary copy stays, and the manifest stays for the next pass.
TEST(PassTransfers, ABarrierThatFailsReplacesNothing) {
    AppDirectory dir;
    const std::vector<std::wstring> entries = PublishMany(dir, 6);
    dir.WriteManifest(dir.BaseUrl(), entries);
    int result = -1;
    {
        test::ScopedCalls calls;
        calls->MakeDurable = [](const std::vector<fs::path>&) -> platform::Status { return EIO; };
        result = FileUpdater(dir.app()).Update();
    }

    EXPECT_EQ(result, update::kReleaseNotApplied);
    for (int i = 0; i < 6; ++i) {
        const std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
        EXPECT_EQ(dir.Installed(name), "old " + name);
        EXPECT_FALSE(fs::exists(dir.app() / (name + "up"))) << name;
    }
    EXPECT_TRUE(fs::exists(dir.manifest()));
    // The next pass, with the disk well again, completes the update.
    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);
    for (int i = 0; i < 6; ++i) {
        const std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
        EXPECT_EQ(dir.Installed(name), "new " + name);
    }
}

}  // namespace
}  // namespace vlto::test
