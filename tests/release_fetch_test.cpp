// Fetching a release's index as the update pass trusts it, from a real loopback server:
// where each fault stops the fetch, and what it leaves in the staging folder.
#include "update/release_fetch.hpp"
#include "update/update_report.hpp"
#include "update/root_chain.hpp"

#include "support/app_directory.hpp"
#include "support/named_cases.hpp"
#include "support/signing_key.hpp"
#include "support/temp_directory.hpp"
#include "update/sha256.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace vlto::test {
namespace {

using update::FetchReleaseIndex;
using update::IndexFetch;
using update::MakeErrorCode;
using update::Refusal;

class ReleaseFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Publish("a.txt", "new a");
        dir_.Publish("sub/b.txt", "new b");
    }

    // Fetches from the test's own server into staging(), loading the root again on each call. By
    // default there is no sequence check, and `text`, when not null, receives the text of the
    // index.
    IndexFetch Fetch(const update::SequenceCheck& check = {}, std::string* text = nullptr) {
        return FetchReleaseIndex(staging(), dir_.BaseUrl(), InstalledRoot(), check, text);
    }
    // Root 0, from the installed update_key.pub.
    update::UpdateRoot InstalledRoot() const {
        update::UpdateRoot root;
        std::string problem;
        // EXPECT rather than ASSERT, because this function returns a value. A root that fails to
        // load is reported with its problem, and the test goes on with what `root` holds.
        EXPECT_TRUE(update::LoadInstalledRoot(dir_.app(), root, problem)) << problem;
        return root;
    }
    fs::path staging() const { return dir_.app() / "update"; }
    fs::path Released(const std::string& name) const { return dir_.release() / name; }

    AppDirectory dir_;
};

TEST_F(ReleaseFetchTest, AGenuineIndexIsParsedFromTheBytesThatWereVerified) {
    dir_.Seal(42);
    std::string text;
    const IndexFetch fetched = Fetch({}, &text);
    ASSERT_TRUE(fetched.fetched()) << update::DescribeOutcome(fetched.outcome);
    EXPECT_EQ(fetched.sequence, 42u);
    ASSERT_NE(fetched.index, nullptr);
    EXPECT_EQ(fetched.index->size(), 2u);
    EXPECT_NE(fetched.index->Find("sub/b.txt"), nullptr);
    // The text handed back, the file on the server and the file in the staging folder are compared
    // byte for byte, so the parsed index cannot come from other bytes than those that were signed.
    EXPECT_EQ(text, ReadFile(Released("update_index")));
    EXPECT_EQ(ReadFile(staging() / "update_index"), text);
    EXPECT_EQ(ReadFile(staging() / "update_index.minisig"),
              ReadFile(Released("update_index.minisig")));
}

TEST_F(ReleaseFetchTest, TheSequenceCheckSeesTheNumberAndCanRefuseIt) {
    dir_.Seal(7);
    std::uint64_t seen = 0;
    // The check is called with the number from the index, and its false becomes kOlderRelease. The
    // outcome still carries the number, 7, so a caller can report it, but no index is handed out.
    const IndexFetch refused = Fetch([&](std::uint64_t sequence) {
        seen = sequence;
        return false;
    });
    EXPECT_EQ(refused.outcome.code, MakeErrorCode(Refusal::kOlderRelease));
    EXPECT_EQ(refused.sequence, 7u);
    EXPECT_EQ(refused.index, nullptr);
    EXPECT_EQ(seen, 7u);
    // The second fetch goes into the staging folder the refused one has used, so what a refusal
    // leaves there must not stop a later fetch.
    EXPECT_TRUE(Fetch([](std::uint64_t) { return true; }).fetched());
}

// Each fault of a release, the refusal the fetch stops with, and the words that name its
// cause.
struct Fault {
    // `make` spoils the release or the installation before the fetch. `says` is looked for in the
    // outcome's description, so it can be any part of it that does not change from run to run.
    const char* name;
    std::function<void(AppDirectory&)> make;
    Refusal refusal;
    bool systemCode;  // whether the outcome carries the system's code
    const char* says;
};

VLTO_PRINTS_ITS_NAME(Fault)

class ReleaseFetchFaultTest : public ReleaseFetchTest,
                              public ::testing::WithParamInterface<Fault> {};

TEST_P(ReleaseFetchFaultTest, StopsAtItsStepNamingTheCause) {
    // The fault is made after SetUp has published both files and before the fetch, so each case
    // differs from a good release in that one respect.
    GetParam().make(dir_);
    const IndexFetch fetched = Fetch();
    const std::string described = update::DescribeOutcome(fetched.outcome);
    EXPECT_EQ(fetched.outcome.code, MakeErrorCode(GetParam().refusal)) << described;
    EXPECT_EQ(static_cast<bool>(fetched.outcome.cause), GetParam().systemCode) << described;
    EXPECT_NE(described.find(GetParam().says), std::string::npos) << described;
    EXPECT_EQ(fetched.index, nullptr);
    // Never more than the bound of either file is written.
    boost::system::error_code error;
    // The file may be missing when the fetch stopped early, and file_size then sets `error` and
    // returns the largest value of its type. Without the test of `error` that value would fail the
    // comparison.
    const auto index = fs::file_size(staging() / "update_index", error);
    if (!error) EXPECT_LE(index, update::kMaxIndexBytes);
    const auto signature = fs::file_size(staging() / "update_index.minisig", error);
    if (!error) EXPECT_LE(signature, update::kMaxSignatureBytes);
}

// The contents do not matter: a file one byte beyond its bound is refused while it is downloaded,
// before its signature or its lines are looked at.
std::string OfSize(std::uint64_t bytes) { return std::string(static_cast<std::size_t>(bytes), 'x'); }

INSTANTIATE_TEST_SUITE_P(
    Releases, ReleaseFetchFaultTest,
    ::testing::Values(
        Fault{"NoIndex", [](AppDirectory& d) { fs::remove(d.release() / "update_index"); },
              Refusal::kIndexNotDownloaded, false,
              "update_index cannot be downloaded: the server answered HTTP 404 for http://"},
        Fault{"NoSignature",
              [](AppDirectory& d) { fs::remove(d.release() / "update_index.minisig"); },
              Refusal::kSignatureNotDownloaded, false,
              "update_index.minisig cannot be downloaded: the server answered HTTP 404 for "
              "http://"},
        Fault{"IndexBeyondItsBound",
              [](AppDirectory& d) {
                  WriteFile(d.release() / "update_index", OfSize(update::kMaxIndexBytes + 1));
              },
              Refusal::kIndexNotDownloaded, true, "/update_index"},
        Fault{"SignatureBeyondItsBound",
              [](AppDirectory& d) {
                  WriteFile(d.release() / "update_index.minisig",
                            OfSize(update::kMaxSignatureBytes + 1));
              },
              Refusal::kSignatureNotDownloaded, true, "/update_index.minisig"},
        Fault{"SignedByAnotherKey",
              [](AppDirectory& d) {
                  TempDirectory other("vlto-other-key");
                  // Signing again replaces the signature beside the index, so the index is
                  // unchanged and its signature is sound, but made by a key the installed root
                  // does not list.
                  SigningKey(other.path()).Sign(d.release() / "update_index");
              },
              Refusal::kIndexNotSigned, false, "; the installed root's release key ids are "},
        Fault{"IndexChangedAfterSigning",
              [](AppDirectory& d) {
                  // The signature stays as it was while the index gains a line. The key is still a
                  // trusted one, so the message differs from that of the case before.
                  WriteFile(d.release() / "update_index",
                            ReadFile(d.release() / "update_index") + "1 " + std::string(64, '0') +
                                " extra.txt\n");
              },
              Refusal::kIndexNotSigned, false,
              "a signature by a trusted key does not verify this update_index"},
        Fault{"SignedButMalformed",
              [](AppDirectory& d) {
                  WriteFile(d.release() / "update_index", "vlto-release-index 1\nsequence 1\n");
                  d.key().Sign(d.release() / "update_index");
              },
              Refusal::kIndexMalformed, false,
              "line 3: expected a file line (LENGTH SHA256 PATH): the index lists no file"},
        // Anything at the staging folder's name counts as the folder: the download into
        // it is what fails.
        Fault{"StagingIsAFile",
              [](AppDirectory& d) { WriteFile(d.app() / "update", "not a folder"); },
              Refusal::kIndexNotDownloaded, true, "/update_index"}),
    CaseName());

// A signed, well-formed index of `bytes` bytes: long paths, so that few lines fill it.
std::string IndexOfSize(std::size_t bytes) {
    // These two header lines take 21 + 11 = 32 bytes and count towards the size asked for.
    std::string text = "vlto-release-index 1\nsequence 1\n";
    // The length and digest of "new a" serve for each line, as just the paths have to differ. This
    // part is 2 + 64 + 1 = 67 bytes long.
    const std::string entry = "5 " + update::HexDigest(update::Sha256Of("new a")) + " ";
    const std::size_t lineBytes = 30000;
    for (int line = 0; text.size() < bytes; ++line) {
        // Each path in order: a number of fixed width, then filler up to the line's length,
        // the last one cut to the size asked for.
        char number[16];
        std::snprintf(number, sizeof number, "p%06d", line);
        const std::size_t left = bytes - text.size();
        // 67 bytes of entry, 7 of number and 1 for the newline make 75, so a full line of 30000
        // bytes gets 29925 of filler. For 16 MiB, 16777216 bytes, 559 full lines follow the 32
        // header bytes, and a last line of 7184 bytes with 7109 of filler ends the text exactly.
        const std::size_t fixed = entry.size() + std::strlen(number) + 1;
        const std::size_t length = std::min(lineBytes, left);
        // A remainder too short for a line with at least one filler byte cannot be filled. The
        // text then comes back short, and the caller's check of its size stops the test.
        if (length < fixed + 1) {
            ADD_FAILURE() << "cannot end an index at " << bytes << " bytes";
            break;
        }
        text += entry + number + std::string(length - fixed, 'x') + "\n";
    }
    return text;
}

// The index is taken up to the documented 16 MiB, and not one byte beyond.
TEST_F(ReleaseFetchTest, AnIndexOfSixteenMebibytesIsTakenAndOneByteMoreIsNot) {
    // Written out instead of taken from update::kMaxIndexBytes, so that a change of that constant
    // fails here.
    constexpr std::size_t kDocumentedBound = 16 * 1024 * 1024;
    struct Row {
        std::size_t bytes;
        bool fetched;
    };
    for (const Row& row : {Row{kDocumentedBound, true}, Row{kDocumentedBound + 1, false}}) {
        SCOPED_TRACE(std::to_string(row.bytes) + " bytes");
        const std::string text = IndexOfSize(row.bytes);
        ASSERT_EQ(text.size(), row.bytes);
        WriteFile(Released("update_index"), text);
        // Both sizes are properly signed, so the size alone decides between the two rows.
        dir_.key().Sign(Released("update_index"));
        const IndexFetch fetched = Fetch();
        EXPECT_EQ(fetched.fetched(), row.fetched) << update::DescribeOutcome(fetched.outcome);
        if (!row.fetched) {
            EXPECT_EQ(fetched.outcome.code, MakeErrorCode(Refusal::kIndexNotDownloaded));
            EXPECT_EQ(fetched.outcome.cause.value(), EFBIG);
        } else {
            ASSERT_NE(fetched.index, nullptr);
            // Two of the newlines end the header lines and each of the others ends a file line, so
            // 562 newlines mean 560 entries.
            EXPECT_EQ(fetched.index->size(), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n') - 2));
        }
    }
}

TEST_F(ReleaseFetchTest, ABaseUrlTheUpdaterAsksNothingOfFetchesNothingAndSaysWhichRule) {
    struct Row {
        std::wstring base;
        const char* rule;
    };
    const std::wstring served = dir_.BaseUrl();
    const Row rows[] = {
        {L"ftp://127.0.0.1/", "must be an http:// or https:// URL"},
        {L"file://server/share/", "no other host"},
        {L"", "must be an http:// or https:// URL"},
        {L"release/", "must be an http:// or https:// URL"},
        {L"http://127.0.0.1/re\x01lease/", "no control characters"},
        // The served release itself, named without the slash its entries follow.
        {served.substr(0, served.size() - 1), "must end with '/'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.base.begin(), row.base.end()));
        // Called directly, because Fetch() takes its base URL from the test's server.
        const IndexFetch fetched = FetchReleaseIndex(staging(), row.base, InstalledRoot(), {});
        EXPECT_EQ(fetched.outcome.code, MakeErrorCode(Refusal::kBaseUrlRefused));
        EXPECT_NE(fetched.outcome.detail.find(row.rule), std::string::npos)
            << fetched.outcome.detail;
        // The URL has to be judged before anything is created: a refused one leaves no staging
        // folder behind.
        EXPECT_FALSE(fs::exists(staging()));
    }
    // Checked after all rows. The last one names the running server, so a request sent before the
    // missing slash was noticed would show up here.
    EXPECT_TRUE(dir_.server().Requests().empty());
}

}  // namespace
}  // namespace vlto::test
