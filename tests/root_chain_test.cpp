// The chain of roots: how one root judges the next, and the real updater walking the
// roots a server publishes before it judges the index, with keys made by minisign, roots
// made by vlto_manifest, and the clock set through the platform's call table.

#include "update/root_chain.hpp"
#include "update/utc_time.hpp"

#include "support/app_directory.hpp"
#include "support/installed_programs.hpp"
#include "support/named_cases.hpp"
#include "support/temp_directory.hpp"
#include "support/trust_chain.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vlto::test {
namespace {

namespace fs = boost::filesystem;

// 2026-12-21 03:15:00 UTC, the clock of every pass unless a case sets another.
constexpr std::int64_t kToday = 1797822900;
constexpr std::uint64_t kHighestSequence = UINT64_MAX;

// --- One root judging the next -------------------------------------------------------

struct NextRootCase {
    const char* name;
    RootPlan current;           // version 0 with the key "k0" alone is root 0 from a key file
    RootPlan next;
    std::vector<std::string> signers;
    std::optional<std::uint64_t> claimedVersion;
    const char* problem;        // nullptr: taken
};
VLTO_PRINTS_ITS_NAME(NextRootCase)

RootPlan Root(std::uint64_t version, std::size_t threshold, std::vector<std::string> keys,
              std::vector<std::string> releaseKeys = {"rel"}, std::size_t releaseThreshold = 1) {
    RootPlan plan;
    plan.version = version;
    plan.threshold = threshold;
    plan.keys = std::move(keys);
    plan.releaseKeys = std::move(releaseKeys);
    plan.releaseThreshold = releaseThreshold;
    return plan;
}

class NextRootTest : public ::testing::TestWithParam<NextRootCase> {
protected:
    TempDirectory dir_;
};

TEST_P(NextRootTest, JudgesTheRootThatFollows) {
    const NextRootCase& row = GetParam();
    Vendor vendor(dir_.path() / "keys");
    update::UpdateRoot current;
    std::string problem;
    if (row.current.version == 0) {
        update::PublicKey key;
        ASSERT_TRUE(update::ParsePublicKey(ReadFile(vendor.Key("k0").publicKeyFile()), key));
        current = update::RootFromKey(key);
    } else {
        ASSERT_TRUE(update::ParseUpdateRoot(vendor.RootText(row.current), current, problem));
    }
    const fs::path release = dir_.path() / "release";
    vendor.PublishRoot(release, row.next, row.signers, row.claimedVersion);
    const fs::path file = release / "update_roots" / std::to_string(row.next.version);
    update::UpdateRoot next;
    const bool taken = update::JudgeNextRoot(current, ReadFile(file),
                                             ReadFile(file.string() + ".minisig"), next, problem);
    if (row.problem == nullptr) {
        EXPECT_TRUE(taken) << problem;
        EXPECT_EQ(next.version, row.next.version);
    } else {
        EXPECT_FALSE(taken);
        EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NextRootTest,
    ::testing::Values(
        NextRootCase{"FirstRootSignedByTheKeyFileAndItsOwnKeys", Root(0, 1, {"k0"}),
                     Root(1, 2, {"r1", "r2", "r3"}), {"k0", "r1", "r3"}, {}, nullptr},
        NextRootCase{"FirstRootWithoutTheKeyFilesConsent", Root(0, 1, {"k0"}),
                     Root(1, 2, {"r1", "r2", "r3"}), {"r1", "r2", "r3"}, {},
                     "signed by 0 of root 0's keys; 1 needed"},
        NextRootCase{"FewerThanTheOldThreshold", Root(1, 2, {"r1", "r2", "r3"}),
                     Root(2, 1, {"r1", "r4"}), {"r1", "r4"}, {},
                     "signed by 1 of root 1's keys; 2 needed"},
        NextRootCase{"OneOldKeyTwice", Root(1, 2, {"r1", "r2", "r3"}),
                     Root(2, 1, {"r1", "r4"}), {"r1", "r1", "r4"}, {},
                     "signed by 1 of root 1's keys; 2 needed"},
        NextRootCase{"FewerThanItsOwnThreshold", Root(1, 1, {"r1"}),
                     Root(2, 2, {"r4", "r5"}), {"r1", "r4"}, {},
                     "signed by 1 of its own keys; 2 needed"},
        NextRootCase{"OneNewKeyTwice", Root(1, 1, {"r1"}),
                     Root(2, 2, {"r4", "r5"}), {"r1", "r4", "r4"}, {},
                     "signed by 1 of its own keys; 2 needed"},
        // An old key may stay on: it signs as old and as new at once.
        NextRootCase{"AKeyThatStaysSignsForBoth", Root(1, 1, {"r1", "r2"}),
                     Root(2, 1, {"r1", "r4"}), {"r1"}, {}, nullptr},
        NextRootCase{"KeysThatAreNeitherCountForNothing", Root(1, 1, {"r1"}),
                     Root(2, 1, {"r4"}), {"x", "y", "r4"}, {},
                     "signed by 0 of root 1's keys"},
        NextRootCase{"SignaturesForAnotherVersion", Root(1, 1, {"r1"}),
                     Root(2, 1, {"r4"}), {"r1", "r4"}, 3, "signed by 0 of root 1's keys"},
        NextRootCase{"ARootClaimingAnotherVersion", Root(1, 1, {"r1"}),
                     Root(3, 1, {"r4"}), {"r1", "r4"}, {}, "says version 3 where version 2"},
        NextRootCase{"AReleaseKeyIsNoRootKey", Root(1, 1, {"r1"}, {"rel"}),
                     Root(2, 1, {"r4"}), {"rel", "r4"}, {}, "signed by 0 of root 1's keys"}),
    CaseName());

// Each refusal above that must come from the file's own bytes: a root changed after it was
// signed.
TEST(NextRootBytes, ARootChangedAfterSigningIsRefused) {
    TempDirectory dir;
    Vendor vendor(dir.path() / "keys");
    update::UpdateRoot current;
    std::string problem;
    ASSERT_TRUE(update::ParseUpdateRoot(vendor.RootText(Root(1, 1, {"r1"})), current, problem));
    vendor.PublishRoot(dir.path(), Root(2, 1, {"r4"}, {"rel"}), {"r1", "r4"});
    const fs::path file = dir.path() / "update_roots" / "2";
    std::string text = ReadFile(file);
    const std::string signatures = ReadFile(file.string() + ".minisig");
    update::UpdateRoot next;
    ASSERT_TRUE(update::JudgeNextRoot(current, text, signatures, next, problem)) << problem;
    text.replace(text.find("floor 0"), 7, "floor 9");
    EXPECT_FALSE(update::JudgeNextRoot(current, text, signatures, next, problem));
}

// --- The real updater walking a server's roots ---------------------------------------

// An application directory trusting root 0 made from the vendor's key "k0", a release
// served beside it, and the crash-test build of the updater, whose clock a case can set.
class ChainPass {
public:
    ChainPass() : vendor_(dir_.release().parent_path() / "vendor") {
        WriteFile(dir_.app() / "update_key.pub", ReadFile(vendor_.Key("k0").publicKeyFile()));
        program_ = InstallPrograms(dir_.app(), VLTO_CRASHING_UPDATER_EXE);
        dir_.Install("a.txt", "installed a");
    }

    Vendor& vendor() { return vendor_; }
    AppDirectory& dir() { return dir_; }
    const fs::path& release() const { return dir_.release(); }

    // Publishes a.txt with `content` as release `sequence`, signed by `signers`.
    void Release(const std::string& content, std::uint64_t sequence,
                 const std::vector<std::string>& signers, const std::vector<std::wstring>& also = {},
                 const update::IndexHeader& header = {}) {
        WriteFile(release() / "a.txt", content);
        vendor_.SignRelease(release(), sequence, signers, header);
        std::vector<std::wstring> entries = {L"a.txt"};
        entries.insert(entries.end(), also.begin(), also.end());
        dir_.WriteManifest(dir_.BaseUrl(), entries);
    }

    // Runs one pass; the result the report gives.
    int Run(std::int64_t clock = kToday, const std::map<std::string, std::string>& more = {}) {
        std::map<std::string, std::string> environment = more;
        environment["VLTO_CLOCK"] = std::to_string(clock);
        const ProcessResult ran = RunUpdater(program_, environment);
        last_ = ran;
        const std::string report = Report();
        const std::size_t at = report.find("\nresult ");
        if (at == std::string::npos) return -1;
        return std::stoi(report.substr(at + 8));
    }
    std::string Report() const {
        const fs::path file = dir_.app() / "update_report";
        return fs::exists(file) ? ReadFile(file) : std::string();
    }
    // The installed root's version; 0 when there is none (root 0 from the key file).
    std::uint64_t RootVersion() const {
        update::UpdateRoot root;
        std::string problem;
        if (!update::LoadInstalledRoot(dir_.app(), root, problem)) return UINT64_MAX;
        return root.version;
    }
    const ProcessResult& last() const { return last_; }
    const fs::path& program() const { return program_; }

private:
    AppDirectory dir_;
    Vendor vendor_;
    fs::path program_;
    ProcessResult last_;
};

constexpr int kCompleted = 0;
constexpr int kNotApplied = 3;

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct ChainCase {
    const char* name;
    // Publishes the roots and the release, and may run earlier passes.
    std::function<void(ChainPass&)> prepare;
    std::int64_t clock;
    int result;
    std::uint64_t rootAfter;
    const char* installed;       // a.txt afterwards
    std::vector<const char*> reportLines;  // parts the report must hold
};
VLTO_PRINTS_ITS_NAME(ChainCase)

class ChainPassTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainPassTest, WalksTheRootsThenJudgesTheIndex) {
    const ChainCase& row = GetParam();
    ChainPass pass;
    row.prepare(pass);
    EXPECT_EQ(pass.Run(row.clock), row.result) << pass.Report() << pass.last().err;
    EXPECT_EQ(pass.RootVersion(), row.rootAfter);
    EXPECT_EQ(pass.dir().Installed("a.txt"), row.installed);
    const std::string report = pass.Report();
    for (const char* line : row.reportLines) EXPECT_TRUE(Holds(report, line)) << line << "\n" << report;
}

// Root 1 taken from the key file: root keys r1, r2 (both needed), release key "rel1".
void PublishFirstRoot(ChainPass& p, RootPlan plan = Root(1, 2, {"r1", "r2"}, {"rel1"})) {
    p.vendor().PublishRoot(p.release(), plan, {"k0", "r1", "r2"});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChainPassTest,
    ::testing::Values(
        ChainCase{"NoRootsPublishedKeepsTheKeyFile",
                  [](ChainPass& p) { p.Release("new a", 2, {"k0"}); }, kToday, kCompleted, 0,
                  "new a", {}},
        ChainCase{"OnlyTheKeyFileMovesToRootOne",
                  [](ChainPass& p) {
                      PublishFirstRoot(p);
                      p.Release("new a", 2, {"rel1"});
                  },
                  kToday, kCompleted, 1, "new a",
                  {"root\taccepted\tupdate_roots/1\t"}},
        ChainCase{"TheOldKeyNoLongerSignsOnceARootIsTaken",
                  [](ChainPass& p) {
                      PublishFirstRoot(p);
                      p.Release("new a", 2, {"k0"});
                  },
                  kToday, kNotApplied, 1, "installed a", {"failed\tindex\t"}},
        ChainCase{"SeveralRootsBehind",
                  [](ChainPass& p) {
                      PublishFirstRoot(p);
                      p.vendor().PublishRoot(p.release(), Root(2, 1, {"r2", "r3"}, {"rel2"}),
                                             {"r1", "r2"});
                      p.vendor().PublishRoot(p.release(), Root(3, 1, {"r4"}, {"rel3"}),
                                             {"r3", "r4"});
                      p.vendor().PublishRoot(p.release(), Root(4, 1, {"r4"}, {"rel4a", "rel4b"}, 2),
                                             {"r4"});
                      p.Release("new a", 2, {"rel4b", "rel4a"});
                  },
                  kToday, kCompleted, 4, "new a",
                  {"root\taccepted\tupdate_roots/1\t", "root\taccepted\tupdate_roots/4\t"}},
        ChainCase{"AnIndexNeedsTheReleaseThreshold",
                  [](ChainPass& p) {
                      PublishFirstRoot(p, Root(1, 2, {"r1", "r2"}, {"rel1", "rel2"}, 2));
                      p.Release("new a", 2, {"rel1", "rel1"});
                  },
                  kToday, kNotApplied, 1, "installed a", {"failed\tindex\t"}},
        ChainCase{"AGapEndsTheChain",
                  [](ChainPass& p) {
                      PublishFirstRoot(p);
                      // Root 3 is signed by root 1's keys, but root 2 is not there.
                      p.vendor().PublishRoot(p.release(), Root(3, 1, {"r3"}, {"rel3"}),
                                             {"r1", "r2", "r3"});
                      p.Release("new a", 2, {"rel1"});
                  },
                  kToday, kCompleted, 1, "new a", {}},
        ChainCase{"ARefusedRootLeavesTheLastGoodOne",
                  [](ChainPass& p) {
                      PublishFirstRoot(p);
                      p.vendor().PublishRoot(p.release(), Root(2, 1, {"r3"}, {"rel2"}),
                                             {"r1", "r3"});  // r2 did not sign
                      p.Release("new a", 2, {"rel1"});
                  },
                  kToday, kCompleted, 1, "new a",
                  {"root\trefused\tupdate_roots/2\tsigned by 1 of root 1's keys; 2 needed; the "
                   "index is judged under root 1"}},
        ChainCase{"ARootClaimingAnotherVersion",
                  [](ChainPass& p) {
                      PublishFirstRoot(p);
                      // Root 1's text again, published as root 2.
                      fs::copy_file(p.release() / "update_roots" / "1",
                                    p.release() / "update_roots" / "2");
                      fs::copy_file(p.release() / "update_roots" / "1.minisig",
                                    p.release() / "update_roots" / "2.minisig");
                      p.Release("new a", 2, {"rel1"});
                  },
                  kToday, kCompleted, 1, "new a",
                  {"root\trefused\tupdate_roots/2\tit says version 1 where version 2"}},
        ChainCase{"ARootWithoutItsSignatures",
                  [](ChainPass& p) {
                      PublishFirstRoot(p);
                      fs::remove(p.release() / "update_roots" / "1.minisig");
                      p.Release("new a", 2, {"k0"});
                  },
                  kToday, kCompleted, 0, "new a",
                  {"root\trefused\tupdate_roots/1\tits .minisig is missing"}},
        ChainCase{"AnExpiredRootRefusesEveryRelease",
                  [](ChainPass& p) {
                      RootPlan plan = Root(1, 2, {"r1", "r2"}, {"rel1"});
                      plan.expires = "20261201000000";
                      PublishFirstRoot(p, plan);
                      p.Release("new a", 2, {"rel1"});
                  },
                  kToday, kNotApplied, 1, "installed a",
                  {"root\texpired\tupdate_root\troot 1 expired at 2026-12-01 00:00:00 UTC; the "
                   "time now is 2026-12-21 03:15:00 UTC",
                   "failed\tindex\t"}},
        ChainCase{"ADamagedInstalledRootRefusesEveryRelease",
                  [](ChainPass& p) {
                      WriteFile(p.dir().app() / "update_root", "vlto-root 1\nversion 1\n");
                      p.Release("new a", 2, {"k0"});
                  },
                  kToday, kNotApplied, UINT64_MAX, "installed a",
                  {"root\tunreadable\tupdate_root\tupdate_root is not a root: ",
                   "failed\tindex\t"}},
        // The root the walk took cannot be written: nothing is judged under the root it
        // was meant to leave, whose key may be the leaked one.
        ChainCase{"ARootThatCannotBeKeptAppliesNothing",
                  [](ChainPass& p) {
                      fs::create_directory(p.dir().app() / "update_root.new");
                      PublishFirstRoot(p);
                      p.Release("new a", 2, {"k0", "rel1"});
                  },
                  kToday, kNotApplied, 0, "installed a",
                  {"root\trefused\tupdate_roots/1\tit cannot be kept as update_root",
                   "failed\trecord\t"}},
        ChainCase{"ARootBeforeItsExpiry",
                  [](ChainPass& p) {
                      RootPlan plan = Root(1, 2, {"r1", "r2"}, {"rel1"});
                      plan.expires = "20261221031500";
                      PublishFirstRoot(p, plan);
                      p.Release("new a", 2, {"rel1"});
                  },
                  kToday, kCompleted, 1, "new a", {}},
        // A link of the chain that has expired since still leads to the next: only the root
        // that releases are judged under must be current.
        ChainCase{"AnExpiredLinkLeadsOnToACurrentRoot",
                  [](ChainPass& p) {
                      RootPlan first = Root(1, 2, {"r1", "r2"}, {"rel1"});
                      first.expires = "20260101000000";
                      PublishFirstRoot(p, first);
                      RootPlan second = Root(2, 1, {"r3"}, {"rel2"});
                      second.expires = "20280101000000";
                      p.vendor().PublishRoot(p.release(), second, {"r1", "r2", "r3"});
                      p.Release("new a", 2, {"rel2"});
                  },
                  kToday, kCompleted, 2, "new a", {}},
        // A clock set far ahead finds the root expired; a clock set back, before the root's
        // expiry, does not revive a release the root's keys did not sign.
        ChainCase{"AClockFarAheadFindsTheRootExpired",
                  [](ChainPass& p) {
                      RootPlan plan = Root(1, 2, {"r1", "r2"}, {"rel1"});
                      plan.expires = "20271221000000";
                      PublishFirstRoot(p, plan);
                      p.Release("new a", 2, {"rel1"});
                  },
                  kToday + 2LL * 365 * 86400, kNotApplied, 1, "installed a",
                  {"root\texpired\tupdate_root\troot 1 expired at 2027-12-21 00:00:00 UTC"}}),
    CaseName());

// A pass takes at most 64 roots; the next goes on from the last it took.
TEST(RootWalkBound, AtMost64RootsAPass) {
    ChainPass pass;
    PublishFirstRoot(pass, Root(1, 1, {"r1"}, {"rel1"}));
    for (std::uint64_t version = 2; version <= 66; ++version)
        pass.vendor().PublishRoot(pass.release(), Root(version, 1, {"r1"}, {"rel1"}), {"r1"});
    pass.Release("new a", 2, {"rel1"});
    EXPECT_EQ(pass.Run(), kCompleted) << pass.Report();
    EXPECT_EQ(pass.RootVersion(), 64u);
    EXPECT_FALSE(Holds(pass.Report(), "update_roots/65")) << pass.Report();
    pass.Release("newer a", 3, {"rel1"});
    EXPECT_EQ(pass.Run(), kCompleted) << pass.Report();
    EXPECT_EQ(pass.RootVersion(), 66u);
    EXPECT_EQ(pass.dir().Installed("a.txt"), "newer a");
}

// --- Index times and the record that follows the key -------------------------------

update::IndexHeader Valid(std::int64_t from, std::int64_t until) {
    update::IndexHeader header;
    header.validFrom = update::UtcStampFromUnixSeconds(static_cast<std::uint64_t>(from));
    header.validUntil = update::UtcStampFromUnixSeconds(static_cast<std::uint64_t>(until));
    header.valid = std::to_string(header.validFrom) + " " + std::to_string(header.validUntil);
    return header;
}
constexpr std::int64_t kDay = 86400;

struct ValidCase {
    const char* name;
    std::function<void(ChainPass&)> prepare;  // may run earlier passes
    std::int64_t clock;
    int result;
    const char* installed;
    const char* reportPart;  // nullptr: nothing asked of the report
};
VLTO_PRINTS_ITS_NAME(ValidCase)

class IndexTimesTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(IndexTimesTest, AreJudgedByTheLaterOfTheClockAndTheLatestStartInstalled) {
    const ValidCase& row = GetParam();
    ChainPass pass;
    row.prepare(pass);
    EXPECT_EQ(pass.Run(row.clock), row.result) << pass.Report();
    EXPECT_EQ(pass.dir().Installed("a.txt"), row.installed);
    if (row.reportPart != nullptr) EXPECT_TRUE(Holds(pass.Report(), row.reportPart)) << pass.Report();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IndexTimesTest,
    ::testing::Values(
        ValidCase{"WithinItsTimes",
                  [](ChainPass& p) { p.Release("new a", 2, {"k0"}, {}, Valid(kToday - kDay, kToday + kDay)); },
                  kToday, kCompleted, "new a", nullptr},
        ValidCase{"Expired",
                  [](ChainPass& p) {
                      p.Release("new a", 2, {"k0"}, {}, Valid(kToday - 30 * kDay, kToday - kDay));
                  },
                  kToday, kNotApplied, "installed a",
                  "failed\tindex\tupdate_index\tthe index is outside its valid times: "
                  "expired, or not yet valid: valid from 2026-11-21 03:15:00 UTC until "
                  "2026-12-20 03:15:00 UTC; the time now is 2026-12-21 03:15:00 UTC"},
        ValidCase{"NotYetValid",
                  [](ChainPass& p) { p.Release("new a", 2, {"k0"}, {}, Valid(kToday + kDay, kToday + 9 * kDay)); },
                  kToday, kNotApplied, "installed a", "outside its valid times"},
        ValidCase{"AClockFarAhead",
                  [](ChainPass& p) { p.Release("new a", 2, {"k0"}, {}, Valid(kToday - kDay, kToday + 30 * kDay)); },
                  kToday + 365 * kDay, kNotApplied, "installed a", "the time now is 2027-12-21"},
        // A clock set back does not revive an index that expired before the start of one
        // already installed.
        ValidCase{"AClockInThePast",
                  [](ChainPass& p) {
                      p.Release("new a", 3, {"k0"}, {}, Valid(kToday, kToday + 30 * kDay));
                      ASSERT_EQ(p.Run(kToday), kCompleted) << p.Report();
                      p.Release("old a", 3, {"k0"}, {}, Valid(kToday - 60 * kDay, kToday - kDay));
                  },
                  kToday - 30 * kDay, kNotApplied, "new a",
                  "the time now is 2026-12-21 03:15:00 UTC"},
        ValidCase{"AClockInThePastStillTakesACurrentIndex",
                  [](ChainPass& p) {
                      p.Release("new a", 3, {"k0"}, {}, Valid(kToday, kToday + 30 * kDay));
                      ASSERT_EQ(p.Run(kToday), kCompleted) << p.Report();
                      p.Release("newer a", 4, {"k0"}, {}, Valid(kToday, kToday + 60 * kDay));
                  },
                  kToday - 30 * kDay, kCompleted, "newer a", nullptr},
        ValidCase{"WithoutTimesAfterOneWithThem",
                  [](ChainPass& p) {
                      p.Release("new a", 3, {"k0"}, {}, Valid(kToday - kDay, kToday + kDay));
                      ASSERT_EQ(p.Run(kToday), kCompleted) << p.Report();
                      p.Release("newer a", 4, {"k0"});
                  },
                  kToday, kNotApplied, "new a", "the index has no valid times"},
        // The latest start installed also judges a root's expiry.
        ValidCase{"AClockInThePastDoesNotReviveAnExpiredRoot",
                  [](ChainPass& p) {
                      PublishFirstRoot(p, Root(1, 1, {"r1"}, {"rel1"}));
                      p.Release("new a", 3, {"rel1"}, {}, Valid(kToday + 40 * kDay, kToday + 90 * kDay));
                      ASSERT_EQ(p.Run(kToday + 40 * kDay), kCompleted) << p.Report();
                      // A root that expired before that index's start, with a release for it.
                      RootPlan second = Root(2, 1, {"r2"}, {"rel2"});
                      second.expires = "20270115000000";
                      p.vendor().PublishRoot(p.release(), second, {"r1", "r2"});
                      p.Release("other a", 4, {"rel2"}, {}, Valid(kToday - kDay, kToday + 90 * kDay));
                  },
                  kToday, kNotApplied, "new a",
                  "root\texpired\tupdate_root\troot 2 expired at 2027-01-15 00:00:00 UTC; the time "
                  "now is 2027-01-30 03:15:00 UTC"}),
    CaseName());

// The record follows the key: a release numbered 2^64-1 by a key the vendor's next root
// drops holds nothing back, and the root's floor does.
TEST(RecordFollowsTheKey, ADroppedKeysNumberGivesWayToTheRootsFloor) {
    ChainPass pass;
    pass.Release("thief's a", kHighestSequence, {"k0"});
    ASSERT_EQ(pass.Run(), kCompleted) << pass.Report();

    RootPlan first = Root(1, 2, {"r1", "r2"}, {"rel1"});
    first.floor = 20261221000000;
    PublishFirstRoot(pass, first);
    // Below the floor: refused, though the key is the root's.
    pass.Release("vendor's old a", 20261220000000, {"rel1"});
    EXPECT_EQ(pass.Run(), kNotApplied) << pass.Report();
    EXPECT_EQ(pass.dir().Installed("a.txt"), "thief's a");
    // At the vendor's own numbering, above the floor: installed, and recorded.
    pass.Release("vendor's a", 20261221031500, {"rel1"});
    EXPECT_EQ(pass.Run(), kCompleted) << pass.Report();
    EXPECT_EQ(pass.dir().Installed("a.txt"), "vendor's a");
    EXPECT_EQ(pass.dir().Installed("update_sequence"), "20261221031500\n");
    // The thief's next release is refused for its key; the vendor's numbering holds again.
    pass.Release("thief's next a", kHighestSequence, {"k0"});
    EXPECT_EQ(pass.Run(), kNotApplied) << pass.Report();
    pass.Release("vendor's older a", 20261221000000, {"rel1"});
    EXPECT_EQ(pass.Run(), kNotApplied) << pass.Report();
    EXPECT_EQ(pass.dir().Installed("a.txt"), "vendor's a");
}

// A key the root still lists keeps its release's number: a routine new root does not
// open the way to older releases.
TEST(RecordFollowsTheKey, AKeyStillListedKeepsTheRecordedNumber) {
    ChainPass pass;
    RootPlan first = Root(1, 1, {"r1"}, {"rel1"});
    first.floor = 5;
    PublishFirstRoot(pass, first);
    pass.vendor().PublishRoot(pass.release(), Root(1, 1, {"r1"}, {"rel1"}), {"k0", "r1"});
    pass.Release("new a", 30, {"rel1"});
    ASSERT_EQ(pass.Run(), kCompleted) << pass.Report();
    RootPlan second = Root(2, 1, {"r1"}, {"rel1", "rel2"});
    second.floor = 5;
    pass.vendor().PublishRoot(pass.release(), second, {"r1"});
    pass.Release("older a", 20, {"rel1"});
    EXPECT_EQ(pass.Run(), kNotApplied) << pass.Report();
    EXPECT_EQ(pass.RootVersion(), 2u);
    EXPECT_EQ(pass.dir().Installed("a.txt"), "new a");
}

// A release key that leaks: the thief signs a release numbered 2^64-1 that also ships its
// own trust files. The vendor answers with a root that drops the key; from then on the
// thief's next release is refused, and the vendor's, signed by the new release key and
// numbered as before, is installed.
TEST(LeakedReleaseKey, ANewRootDropsTheKeyAndItsReleasesAreRefused) {
    ChainPass pass;
    Vendor thief(pass.release().parent_path() / "thief");
    WriteFile(pass.release() / "update_key.pub", ReadFile(thief.Key("own").publicKeyFile()));
    WriteFile(pass.release() / "update_root", "vlto-root 1\n");
    pass.Release("thief's a", kHighestSequence, {"k0"}, {L"update_key.pub", L"update_root"});
    ASSERT_EQ(pass.Run(), kCompleted) << pass.Report();
    EXPECT_EQ(pass.dir().Installed("a.txt"), "thief's a");
    // The trust files stayed the vendor's.
    EXPECT_EQ(pass.dir().Installed("update_key.pub"),
              ReadFile(pass.vendor().Key("k0").publicKeyFile()));
    EXPECT_EQ(pass.RootVersion(), 0u);

    // The vendor's root 1 drops k0; its floor is the vendor's own last number.
    fs::remove(pass.release() / "update_key.pub");
    fs::remove(pass.release() / "update_root");
    RootPlan first = Root(1, 2, {"r1", "r2"}, {"rel1"});
    first.floor = 20261221000000;
    PublishFirstRoot(pass, first);
    // The thief's next release, signed by the key it holds, is refused under root 1.
    pass.Release("thief's next a", kHighestSequence, {"k0"});
    EXPECT_EQ(pass.Run(), kNotApplied) << pass.Report();
    EXPECT_EQ(pass.RootVersion(), 1u);
    EXPECT_EQ(pass.dir().Installed("a.txt"), "thief's a");
    // The vendor's release, signed by the new release key and numbered as the vendor
    // numbers releases, is installed: the thief's number went with the thief's key.
    pass.Release("vendor's a", 20261221031500, {"rel1"});
    EXPECT_EQ(pass.Run(), kCompleted) << pass.Report();
    EXPECT_EQ(pass.dir().Installed("a.txt"), "vendor's a");
    EXPECT_EQ(pass.dir().Installed("update_sequence"), "20261221031500\n");
    // And the thief's next release stays refused.
    pass.Release("thief's last a", kHighestSequence, {"k0"});
    EXPECT_EQ(pass.Run(), kNotApplied) << pass.Report();
    EXPECT_EQ(pass.dir().Installed("a.txt"), "vendor's a");
}

// A pass killed after it has taken one root and before it fetches the next keeps the root
// it took; the next pass goes on from there to the end of the chain.
TEST(RootWalkCrash, AKillBetweenTwoRootsKeepsTheFirst) {
    ChainPass pass;
    PublishFirstRoot(pass);
    pass.vendor().PublishRoot(pass.release(), Root(2, 1, {"r3"}, {"rel2"}), {"r1", "r2", "r3"});
    pass.Release("new a", 2, {"rel2"});

    // The calls of a whole pass, to find the download of root 2.
    const fs::path log = pass.dir().app().parent_path() / "calls.log";
    {
        ChainPass dry;
        PublishFirstRoot(dry);
        dry.vendor().PublishRoot(dry.release(), Root(2, 1, {"r3"}, {"rel2"}), {"r1", "r2", "r3"});
        dry.Release("new a", 2, {"rel2"});
        ASSERT_EQ(dry.Run(kToday, {{"VLTO_CRASH_LOG", log.string()}}), kCompleted) << dry.Report();
    }
    const std::string calls = ReadFile(log);
    std::size_t number = 0;
    std::size_t at = 0;
    std::size_t found = 0;
    while (at < calls.size()) {
        const std::size_t end = calls.find('\n', at);
        ++number;
        const std::string line = calls.substr(at, end - at);
        if (line.rfind("Download\t", 0) == 0 && Holds(line, "update_roots/2\t")) {
            found = number;
            break;
        }
        at = end + 1;
    }
    ASSERT_NE(found, 0u) << calls;

    pass.Run(kToday, {{"VLTO_CRASH_AT", std::to_string(found)}});
    EXPECT_EQ(pass.last().signal, SIGKILL);
    EXPECT_EQ(pass.RootVersion(), 1u);
    EXPECT_EQ(pass.dir().Installed("a.txt"), "installed a");
    EXPECT_FALSE(fs::exists(pass.dir().app() / "update_root.new"));

    EXPECT_EQ(pass.Run(), kCompleted) << pass.Report();
    EXPECT_EQ(pass.RootVersion(), 2u);
    EXPECT_EQ(pass.dir().Installed("a.txt"), "new a");
}

}  // namespace
}  // namespace vlto::test
