// Servers that answer wrongly, stop answering or lie. Whatever a server sends, a file is
// installed only when it has the length and digest that the release index, signed with
// update_key.pub, gives for it; nothing installed or backed up is touched otherwise; and
// every download ends: a stalled server is given up after the stall bound, a dripping one
// at the rate floor, an endless one at the signed length. The time bounds run short
// (support/short_transfer_times.hpp), except in the case that keeps the index's wall time
// at its documented minute. Each case prints how long its entry took to end; the only
// bound on that time is the test's own timeout.
#include "update/file_updater.hpp"

#include "platform/platform.hpp"
#include "support/recorded_transfers.hpp"
#include "support/app_directory.hpp"
#include "support/loopback_listener.hpp"
#include "support/named_cases.hpp"
#include "support/scoped_calls.hpp"
#include "support/short_transfer_times.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

namespace vlto::test {
namespace {

using update::FileUpdater;

// The release's file is large enough that a cut, a reset or a stall falls mid-body.
const std::size_t kFileSize = 100000;

std::string NewContent() {
    std::string text;
    while (text.size() < kFileSize) text += "new " + std::to_string(text.size()) + "\n";
    text.resize(kFileSize);
    return text;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// What a case has to work with when it makes its server's rules.
struct Release {
    AppDirectory& dir;
    fs::path scratch;  // for files the server sends in place of the release's own
    std::string Url(const std::string& path) const { return dir.server().Url(path); }
};

// How far an entry gets.
enum class Outcome {
    kDownloadFails,   // a download of the index, its signature or the file fails
    kCheckRefuses,    // everything arrives whole, and the check refuses it
    kInstalled,       // the answer was fine after all
};

struct HostileCase {
    const char* name;
    // Returns the server's rules as JSON.
    std::function<std::string(Release&)> rules;
    Outcome outcome;
    // For a stall: the name whose answer stalls. The server stays silent far longer than
    // the low-speed bound, and it must be the client that hangs up.
    const char* stalled = nullptr;
    // When not 0: the system code the last download must end with (platform.hpp).
    int lastStatus = 0;
    // When not -1: what the last download's target must hold when it ends, in bytes.
    long lastTargetBytes = -1;
    // The case runs with the documented time bounds rather than short ones.
    bool documentedBounds = false;
};

using DownloadResults = test::RecordedTransfers;

VLTO_PRINTS_ITS_NAME(HostileCase)

const HostileCase kCases[] = {
    {"NotFoundWithABody",
     [](Release&) { return R"({"a.txt": {"status": 404, "body": "<html>not here, but here is a page</html>"}})"; },
     Outcome::kDownloadFails, nullptr, ENOENT},
    {"ServerErrorWithABody",
     [](Release&) { return R"({"a.txt": {"status": 500, "body": "<html>internal error</html>"}})"; },
     Outcome::kDownloadFails, nullptr, EPROTO},
    {"ServerErrorForTheIndex",
     [](Release&) { return R"({"update_index": {"status": 500, "body": "vlto-release-index 1"}})"; },
     Outcome::kDownloadFails},
    {"ServerErrorForTheIndexSignature",
     [](Release&) { return R"({"update_index.minisig": {"status": 500, "body": "untrusted comment: oops"}})"; },
     Outcome::kDownloadFails},
    {"BodyCutShortOfItsLength",
     [](Release&) { return R"({"a.txt": {"truncate": 50000}})"; },
     Outcome::kDownloadFails, nullptr, ECONNRESET, 50000},
    {"IndexCutShortOfItsLength",
     [](Release&) { return R"({"update_index": {"truncate": 40}})"; },
     Outcome::kDownloadFails},
    {"ConnectionResetMidBody",
     [](Release&) { return R"({"a.txt": {"reset_after": 50000}})"; },
     Outcome::kDownloadFails},
    {"StallMidBody",
     [](Release&) { return R"({"a.txt": {"stall_after": 50000, "seconds": 150}})"; },
     Outcome::kDownloadFails, "a.txt", ETIMEDOUT, 50000},
    {"StallBeforeTheIndexSignaturesFirstByte",
     [](Release&) { return R"({"update_index.minisig": {"stall_after": 0, "seconds": 150}})"; },
     Outcome::kDownloadFails, "update_index.minisig"},
    // The file, then more and more, with no length: cut at the signed length at once.
    {"EndlessBody",
     [](Release&) { return R"({"a.txt": {"endless": true}})"; },
     Outcome::kDownloadFails, nullptr, EFBIG, static_cast<long>(kFileSize)},
    {"EndlessIndex",
     [](Release&) { return R"({"update_index": {"endless": true}})"; },
     Outcome::kDownloadFails},
    // A body announced longer than the signed length is refused before it is read: not
    // one byte of it reaches the staged file.
    {"AnnouncedLongerThanSigned",
     [](Release& r) {
         const fs::path longer = r.scratch / "longer";
         WriteFile(longer, NewContent() + "and then some");
         return R"({"a.txt": {"body_file": )" + Quoted(longer.string()) + "}}";
     }, Outcome::kDownloadFails, nullptr, EFBIG, 0},
    // An index dripped well above the rate floor, but for longer than the minute the index
    // may take: cut at the minute, not when the server is done (after 80 s). With the
    // documented bounds, so that the minute itself is what is kept.
    {"IndexDrippedForLongerThanAMinute",
     [](Release& r) {
         const fs::path slow = r.scratch / "slow_index";
         WriteFile(slow, std::string(40000, 'i'));
         return R"({"update_index": {"body_file": )" + Quoted(slow.string()) + R"(, "drip": 500}})";
     }, Outcome::kDownloadFails, nullptr, ETIMEDOUT, -1, true},
    // Two bytes a second never stall, but stay far below the rate floor.
    {"DripBelowTheRateFloor",
     [](Release&) { return R"({"a.txt": {"drip": 2}})"; },
     Outcome::kDownloadFails, nullptr, ETIMEDOUT},
    // The release's own file, as the index gives it: were the redirect followed, it would install.
    {"RedirectToAFileUrlOfTheRelease",
     [](Release& r) {
         return R"({"a.txt": {"redirect": )" + Quoted("file://" + (r.dir.release() / "a.txt").string()) + "}}";
     }, Outcome::kDownloadFails},
    {"RedirectToALocalSystemFile",
     [](Release&) { return R"({"a.txt": {"redirect": "file:///etc/passwd"}})"; },
     Outcome::kDownloadFails, nullptr, EPROTONOSUPPORT, 0},
    {"RedirectToFtp",
     [](Release& r) {
         return R"({"a.txt": {"redirect": )" + Quoted("ftp://127.0.0.1:" + std::to_string(r.dir.server().port()) + "/a.txt") + "}}";
     }, Outcome::kDownloadFails},
    {"RedirectToGopher",
     [](Release& r) {
         return R"({"a.txt": {"redirect": )" + Quoted("gopher://127.0.0.1:" + std::to_string(r.dir.server().port()) + "/a.txt") + "}}";
     }, Outcome::kDownloadFails},
    {"RedirectLoop",
     [](Release&) { return R"({"a.txt": {"redirect": "/a.txt"}})"; },
     Outcome::kDownloadFails, nullptr, ELOOP, 0},
    // Whole answers that are not the file the index vouches for.
    {"ShorterBodyWhole",
     [](Release& r) {
         const fs::path shorter = r.scratch / "shorter";
         WriteFile(shorter, NewContent().substr(0, kFileSize - 1));
         return R"({"a.txt": {"body_file": )" + Quoted(shorter.string()) + "}}";
     }, Outcome::kCheckRefuses},
    {"SameLengthOtherDigest",
     [](Release& r) {
         std::string other = NewContent();
         other[kFileSize / 2] ^= 1;
         const fs::path altered = r.scratch / "altered";
         WriteFile(altered, other);
         return R"({"a.txt": {"body_file": )" + Quoted(altered.string()) + "}}";
     }, Outcome::kCheckRefuses},
    // Another entry's genuine file, served under this entry's name.
    {"AnotherEntrysGenuineFile",
     [](Release& r) {
         r.dir.Publish("b.txt", NewContent().substr(1) + "b");
         return R"({"a.txt": {"body_file": )" + Quoted((r.dir.release() / "b.txt").string()) + "}}";
     }, Outcome::kCheckRefuses},
    // An index that lists an evil a.txt, signed by a key the application does not trust.
    {"IndexFromAnotherKey",
     [](Release& r) {
         SigningKey stranger(r.scratch / "stranger");
         const fs::path evil = r.scratch / "evil";
         WriteFile(evil / "a.txt", "evil");
         stranger.SignRelease(evil, 99);
         return R"({"a.txt": {"body_file": )" + Quoted((evil / "a.txt").string()) +
                R"(}, "update_index": {"body_file": )" + Quoted((evil / "update_index").string()) +
                R"(}, "update_index.minisig": {"body_file": )" + Quoted((evil / "update_index.minisig").string()) + "}}";
     }, Outcome::kCheckRefuses},
    // The trusted key's genuine signature, but of another file.
    {"IndexSignatureOfAnotherFile",
     [](Release& r) {
         const fs::path other = r.scratch / "other";
         WriteFile(other, "vlto-release-index 1\nsequence 1\n");
         r.dir.key().SignInto(other, r.scratch / "other.minisig");
         return R"({"update_index.minisig": {"body_file": )" + Quoted((r.scratch / "other.minisig").string()) + "}}";
     }, Outcome::kCheckRefuses},
    {"GarbledIndexSignature",
     [](Release& r) {
         const fs::path garbled = r.scratch / "garbled.minisig";
         static const char kGarbled[] = "untrusted comment: x\nRWQ!!!\0\xff\ntrusted comment: \n\n";
         WriteFile(garbled, std::string(kGarbled, sizeof kGarbled - 1));
         return R"({"update_index.minisig": {"body_file": )" + Quoted(garbled.string()) + "}}";
     }, Outcome::kCheckRefuses},
    // A signature's first line, then ten megabytes of base64 on one line: beyond the
    // signature's bound, so its download stops.
    {"TenMegabyteIndexSignature",
     [](Release& r) {
         const fs::path huge = r.scratch / "huge.minisig";
         WriteFile(huge, "untrusted comment: signature from minisign secret key\nRWQ" +
                             std::string(10 << 20, 'A') + "\n");
         return R"({"update_index.minisig": {"body_file": )" + Quoted(huge.string()) + "}}";
     }, Outcome::kDownloadFails},
    // The one redirect that may be followed: to http on the same server.
    {"RedirectToHttpIsFollowed",
     [](Release& r) {
         r.dir.Publish("moved/a.txt", NewContent());
         return std::string(R"({"a.txt": {"redirect": "/moved/a.txt"}})");
     },
     Outcome::kInstalled},
};

class HostileServerTest : public ::testing::TestWithParam<HostileCase> {
protected:
    AppDirectory dir;
    TempDirectory scratch{"vlto-hostile"};
};

TEST_P(HostileServerTest, NothingUnsignedIsInstalledAndTheDownloadEnds) {
    const HostileCase& c = GetParam();
    std::optional<ShortTransferTimes> shortTimes;
    if (!c.documentedBounds) shortTimes.emplace();
    dir.Install("a.txt", "old");
    dir.Publish("a.txt", NewContent());
    Release release{dir, scratch.path()};
    dir.server().SetRules(c.rules(release));
    const std::wstring baseUrl = dir.BaseUrl();

    DownloadResults downloads;
    const auto started = std::chrono::steady_clock::now();
    const int result = FileUpdater(dir.app()).UpdateFile(L"a.txt", baseUrl);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::vector<platform::Status> results = DownloadResults::results();
    std::cout << c.name << ": the entry ended with " << result << " after " << seconds << " s\n";
    RecordProperty("seconds", std::to_string(seconds));
    // Cut at the minute, not before it (the status says it was cut before the server was done).
    if (c.documentedBounds)
        EXPECT_GE(seconds, std::chrono::duration<double>(platform::kIndexWallTime).count());

    if (c.stalled != nullptr) {
        std::vector<std::string> left;
        for (int i = 0; i < 100 && left.empty(); ++i) {
            left = dir.server().ClientsLeftDuringStall();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A connection gone quiet is given up for a new one, which stalls as well.
        ASSERT_FALSE(left.empty()) << "the server ended the stall itself";
        for (const std::string& name : left) EXPECT_EQ(name, c.stalled);
    }

    const fs::path backup = dir.app() / "update_backup" / "a.txt";
    // The case fails where it is meant to: in transport, or at the check.
    ASSERT_FALSE(results.empty());
    if (c.outcome == Outcome::kDownloadFails) {
        EXPECT_NE(results.back(), 0) << "the last download succeeded";
        if (c.lastStatus != 0) EXPECT_EQ(results.back(), c.lastStatus);
        if (c.lastTargetBytes >= 0) EXPECT_EQ(DownloadResults::sizes().back(), c.lastTargetBytes);
    } else {
        EXPECT_EQ(std::count(results.begin(), results.end(), 0), static_cast<long>(results.size()))
            << "a download failed";
    }
    // Nothing beyond the signed length is ever kept.
    boost::system::error_code error;
    for (const fs::path& staged : {dir.app() / "update" / "a.txt", dir.app() / "a.txtup"}) {
        const std::uintmax_t size = fs::file_size(staged, error);
        if (!error) EXPECT_LE(size, kFileSize) << staged;
    }
    if (c.outcome == Outcome::kInstalled) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(dir.Installed("a.txt") == NewContent());
        EXPECT_EQ(ReadFile(backup), "old");
        return;
    }
    EXPECT_EQ(result, update::kEntryRefused);
    EXPECT_EQ(dir.Installed("a.txt"), "old");
    EXPECT_FALSE(fs::exists(backup)) << "the backup was touched";
    EXPECT_FALSE(fs::exists(dir.app() / "a.txtup")) << "a temporary copy was made";
}

INSTANTIATE_TEST_SUITE_P(Answer, HostileServerTest, ::testing::ValuesIn(kCases), test::CaseName());

// A listener that never accepts: connections complete in the kernel, the request goes
// out, and no byte ever comes back.
TEST(SilentServerTest, ServerThatNeverAnswersIsGivenUp) {
    ShortTransferTimes shortTimes;
    AppDirectory dir;
    dir.Install("a.txt", "old");
    LoopbackListener silent;
    const std::wstring baseUrl = L"http://127.0.0.1:" + std::to_wstring(silent.port()) + L"/";

    const auto started = std::chrono::steady_clock::now();
    const int result = FileUpdater(dir.app()).UpdateFile(L"a.txt", baseUrl);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "a server that never answers: the entry ended with " << result << " after "
              << seconds << " s\n";
    RecordProperty("seconds", std::to_string(seconds));

    EXPECT_EQ(result, update::kEntryRefused);
    EXPECT_EQ(dir.Installed("a.txt"), "old");
    EXPECT_FALSE(fs::exists(dir.app() / "update_backup"));
}

// A base URL of a scheme other than http or https reaches no server, though one listens
// at its port, and its entries install nothing.
TEST(OtherSchemeTest, ABaseUrlOfAnotherSchemeReachesNoServer) {
    AppDirectory dir;
    dir.Install("a.txt", "old");
    dir.Publish("a.txt", "new");
    LoopbackListener listener;
    const std::wstring port = std::to_wstring(listener.port());
    for (const std::wstring scheme : {L"ftp", L"gopher", L"dict", L"ldap", L"telnet", L"imap",
                                      L"smtp", L"scp", L"sftp", L"rtsp", L"mqtt"}) {
        const std::wstring baseUrl = scheme + L"://127.0.0.1:" + port + L"/";
        dir.WriteManifest(baseUrl, {L"a.txt"});
        EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kReleaseNotApplied);
        EXPECT_EQ(listener.TakeConnections(), 0) << std::string(scheme.begin(), scheme.end());
        EXPECT_TRUE(fs::exists(dir.manifest()));
        EXPECT_EQ(dir.Installed("a.txt"), "old");
        EXPECT_FALSE(fs::exists(dir.app() / "update_backup"));
    }
}

}  // namespace
}  // namespace vlto::test
