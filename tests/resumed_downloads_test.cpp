// A pass whose download the network cuts once: the file is asked again for the bytes it
// lacks within the same pass, and what is installed is still exactly the signed file,
// whatever the server answers to the Range: a part with other bytes costs one more
// download of the whole file, from its first byte.
#include "update/file_updater.hpp"

#include "support/app_directory.hpp"
#include "support/named_cases.hpp"
#include "support/short_transfer_times.hpp"
#include "update/sha256.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vlto::test {
namespace {

using update::FileUpdater;

constexpr std::size_t kFileSize = 300000;
constexpr std::size_t kCutAt = 100000;

// Bytes that differ from their neighbours, so that a part joined at the wrong place shows.
std::string NewContent(std::size_t size = kFileSize) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) % 253);
    return bytes;
}

struct ResumeCase {
    const char* name;
    // The rule for a.bin (http_server.py); the first request is always cut.
    const char* rule;
    // Whether the joined file was refused and the whole file fetched again.
    bool fetchedAgain;
    // The Range headers a.bin was asked with; empty to leave them unpinned.
    std::vector<std::string> ranges;
    int requests;  // for a.bin
    // Above a megabyte a file is checked after every download has ended, not on arrival.
    std::size_t size = kFileSize;
};

VLTO_PRINTS_ITS_NAME(ResumeCase)

const std::string kFrom = "a.bin bytes=" + std::to_string(kCutAt) + "-";

const ResumeCase kCases[] = {
    // Closed before its announced length, then the missing part served.
    {"ClosedOnceThenResumed", R"({"truncate": 100000, "times": 1})", false, {kFrom}, 2},
    // A reset may lose what was in flight: resumed from whatever had arrived.
    {"ResetOnceThenResumed", R"({"reset_after": 100000, "times": 1})", false, {}, 2},
    // A server without ranges sends the whole file again; it is taken from its first byte.
    {"RangeIgnoredThenWholeAgain", R"({"truncate": 100000, "times": 1, "range": "ignore"})", false,
     {kFrom}, 2},
    // A part that starts elsewhere is not joined: the whole file is asked for again.
    {"PartElsewhereThenWholeAgain", R"({"truncate": 100000, "times": 1, "range": "elsewhere"})",
     false, {kFrom}, 3},
    // The part claims the right bytes but holds others: the joined file does not match its
    // signed digest, and the whole file travels once more, from its first byte.
    {"PartWithOtherBytesThenWholeAgain",
     R"({"truncate": 100000, "times": 1, "range": "other_bytes"})", true, {kFrom}, 3},
    {"LargePartWithOtherBytesThenWholeAgain",
     R"({"truncate": 100000, "times": 1, "range": "other_bytes"})", true, {kFrom}, 3, 2000000},
};

class ResumedDownloadTest : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ResumedDownloadTest, InstallsOnlyTheSignedFile) {
    const ResumeCase& c = GetParam();
    AppDirectory dir;
    dir.Install("a.bin", "old a");
    dir.Publish("a.bin", NewContent(c.size));
    dir.Install("b.txt", "old b");
    dir.Publish("b.txt", "new b");
    dir.server().SetRules(std::string(R"({"a.bin": )") + c.rule + "}");
    dir.WriteManifest(dir.BaseUrl(), {L"a.bin", L"b.txt"});

    const int result = FileUpdater(dir.app()).Update();

    int requests = 0;
    for (const std::string& request : dir.server().Requests()) requests += request == "/a.bin";
    EXPECT_EQ(requests, c.requests);
    std::vector<std::string> ranges = dir.server().RangesAsked();
    if (!c.ranges.empty()) {
        EXPECT_EQ(ranges, c.ranges);
    } else {
        ASSERT_EQ(ranges.size(), 1u);
        const std::size_t from = std::stoul(ranges[0].substr(std::string("a.bin bytes=").size()));
        EXPECT_LE(from, kCutAt);
    }
    EXPECT_EQ(result, update::kUpdateCompleted);
    EXPECT_TRUE(dir.Installed("a.bin") == NewContent(c.size)) << "other bytes were installed";
    EXPECT_EQ(dir.Installed("b.txt"), "new b");
    const std::string report = ReadFile(dir.app() / "update_report");
    const bool fellBack =
        report.find("fallback\tcopy\ta.bin\tthe file is not the one the index gives; next: the "
                    "file itself from its first byte") != std::string::npos;
    EXPECT_EQ(fellBack, c.fetchedAgain) << report;
}

INSTANTIATE_TEST_SUITE_P(Cuts, ResumedDownloadTest, ::testing::ValuesIn(kCases), CaseName());

// The partial downloads waiting in update/ for a later pass, by name and size.
std::vector<std::pair<std::string, std::uintmax_t>> Partials(const AppDirectory& dir) {
    std::vector<std::pair<std::string, std::uintmax_t>> partials;
    const fs::path staging = dir.app() / "update";
    if (!fs::is_directory(staging)) return partials;
    for (const fs::directory_entry& entry : fs::directory_iterator(staging)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 8 && name.substr(name.size() - 8) == ".partial")
            partials.emplace_back(name, fs::file_size(entry.path()));
    }
    return partials;
}

// A release of a.bin whose download is cut every time, so that its pass is not applied.
void FailAPassThatIsCutEveryTime(AppDirectory& dir) {
    dir.Install("a.bin", "old a");
    dir.Publish("a.bin", NewContent());
    dir.server().SetRules(R"({"a.bin": {"truncate": 100000}})");
    dir.WriteManifest(dir.BaseUrl(), {L"a.bin"});
    ASSERT_EQ(FileUpdater(dir.app()).Update(), update::kReleaseNotApplied);
}

// A pass whose download is cut every time leaves what arrived, named by the file's signed
// digest; the next pass asks only for the rest. A pass whose rest holds other bytes
// fetches the whole file afresh. The waits between resumed attempts run short.
TEST(ResumedAcrossPasses, ThePartOfAFailedPassIsContinuedByTheNext) {
    ShortTransferTimes shortTimes;
    AppDirectory dir;
    FailAPassThatIsCutEveryTime(dir);
    const auto left = Partials(dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].first, update::HexDigest(update::Sha256Of(NewContent())) + ".partial");
    EXPECT_EQ(left[0].second, kCutAt);
    EXPECT_EQ(dir.server().RangesAsked().size(), 3u);

    dir.server().SetRules("{}");
    ASSERT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);
    EXPECT_TRUE(dir.Installed("a.bin") == NewContent()) << "the parts were not joined as they were sent";
    EXPECT_EQ(dir.server().RangesAsked().back(), kFrom);
    EXPECT_EQ(dir.server().RangesAsked().size(), 4u);
    EXPECT_TRUE(Partials(dir).empty());
}

TEST(ResumedAcrossPasses, APartAnsweredWithOtherBytesIsFetchedWholeInTheSamePass) {
    ShortTransferTimes shortTimes;
    AppDirectory dir;
    FailAPassThatIsCutEveryTime(dir);
    ASSERT_EQ(Partials(dir).size(), 1u);

    dir.server().SetRules(R"({"a.bin": {"range": "other_bytes"}})");
    const std::size_t ranges = dir.server().RangesAsked().size();
    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);
    EXPECT_TRUE(dir.Installed("a.bin") == NewContent()) << "other bytes were installed";
    EXPECT_EQ(dir.server().RangesAsked().size(), ranges + 1) << "the part was not continued";
    EXPECT_TRUE(Partials(dir).empty());
}

// A part found in update/ under the file's name is continued only while it is shorter
// than the signed file: one of the whole length (here with other bytes, as a stale or
// planted file would hold) is no part of a cut transfer, and the file travels whole,
// with no Range asked.
struct FoundPartCase {
    const char* name;
    std::size_t partSize;
    bool otherBytes;
    std::vector<std::string> ranges;  // asked for a.bin
};

VLTO_PRINTS_ITS_NAME(FoundPartCase)

const FoundPartCase kFoundParts[] = {
    {"OneByteShortIsContinued", kFileSize - 1, false, {"a.bin bytes=" + std::to_string(kFileSize - 1) + "-"}},
    {"TheWholeLengthIsFetchedAfresh", kFileSize, true, {}},
    {"LongerIsFetchedAfresh", kFileSize + 1, true, {}},
};

class FoundPartTest : public ::testing::TestWithParam<FoundPartCase> {};

TEST_P(FoundPartTest, IsContinuedOnlyWhenShorterThanTheFile) {
    const FoundPartCase& c = GetParam();
    AppDirectory dir;
    dir.Install("a.bin", "old a");
    dir.Publish("a.bin", NewContent());
    std::string part = NewContent(c.partSize);
    if (c.otherBytes)
        for (char& byte : part) byte = static_cast<char>(~byte);
    WriteFile(dir.app() / "update" / (update::HexDigest(update::Sha256Of(NewContent())) + ".partial"),
              part);
    dir.WriteManifest(dir.BaseUrl(), {L"a.bin"});

    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);
    EXPECT_EQ(dir.server().RangesAsked(), c.ranges);
    int requests = 0;
    for (const std::string& request : dir.server().Requests()) requests += request == "/a.bin";
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(dir.Installed("a.bin") == NewContent()) << "other bytes were installed";
    const std::string report = ReadFile(dir.app() / "update_report");
    EXPECT_EQ(report.find("fallback"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(InUpdate, FoundPartTest, ::testing::ValuesIn(kFoundParts), CaseName());

}  // namespace
}  // namespace vlto::test
