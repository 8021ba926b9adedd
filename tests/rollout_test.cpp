// A staged rollout's draw: the bucket of an install id and a release's files digest,
// against buckets worked out apart from the code, and the install id the application
// directory keeps, made from the system's random source and replaced whenever what stands
// at its name is not the updater's own.
#include "update/rollout.hpp"

#include "support/named_cases.hpp"
#include "support/rollout_buckets.hpp"
#include "support/scoped_calls.hpp"
#include "support/temp_directory.hpp"
#include "update/own_names.hpp"
#include "update/release_index.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace vlto::test {
namespace {

using update::Sha256Digest;

Sha256Digest DigestOf(const std::string& hex) {
    Sha256Digest digest{};
    EXPECT_TRUE(update::ParseHexDigest(hex, digest)) << hex;
    return digest;
}

TEST(RolloutBucket, IsTheWorkedOutOne) {
    const struct {
        const char* installId;
        const char* filesDigest;
        std::uint32_t bucket;
    } rows[] = {
        {"00000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000000", 2398},
        {"00000000000000000000000000000000",
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 4228},
        {"0123456789abcdef0123456789abcdef",
         "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881", 6011},
        {"ffffffffffffffffffffffffffffffff",
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 8564},
        {"5c1f0e2a9b7d4c3e8f6a1b2c3d4e5f60",
         "0000000000000000000000000000000000000000000000000000000000000000", 6997},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(update::RolloutBucket(row.installId, DigestOf(row.filesDigest)), row.bucket)
            << row.installId << " " << row.filesDigest;
    }
    for (const ReleaseBucket& row : kReleaseBuckets) {
        EXPECT_EQ(update::RolloutBucket(row.installId, DigestOf(row.filesDigest)), row.bucket)
            << row.name;
    }
}

// The files digest the end-to-end suites rely on is the one of the release they publish.
TEST(RolloutBucket, TheTablesDigestsAreThoseOfTheirReleases) {
    for (const ReleaseBucket& row : kReleaseBuckets) {
        const std::string content = row.content;
        const std::string text = "vlto-release-index 3\nsequence 7\nrollout 1\n" +
                                 std::to_string(content.size()) + " " +
                                 update::HexDigest(update::Sha256Of(content)) + " a.txt\n";
        update::ReleaseIndex index;
        ASSERT_TRUE(index.Parse(text)) << row.name;
        EXPECT_EQ(update::HexDigest(index.filesDigest()), row.filesDigest) << row.name;
    }
}

const std::string kKeptId = "0123456789abcdef0123456789abcdef";

std::string Run(const std::string& command) {
    return std::system(command.c_str()) == 0 ? std::string() : command + " failed";
}

// What stands at update_install_id before the id is asked for, and whether that is kept.
struct IdCase {
    const char* name;
    // Puts it there; returns why the case cannot run here, or empty.
    std::function<std::string(const fs::path& file)> place;
    bool kept;
};
VLTO_PRINTS_ITS_NAME(IdCase)

const IdCase kIdCases[] = {
    {"Nothing", [](const fs::path&) { return std::string(); }, false},
    {"TheUpdatersOwnId",
     [](const fs::path& file) {
         WriteFile(file, kKeptId + "\n");
         return std::string();
     },
     true},
    {"AnIdWithoutItsLineEnd",
     [](const fs::path& file) {
         WriteFile(file, kKeptId);
         return std::string();
     },
     false},
    {"AnIdWithCrLf",
     [](const fs::path& file) {
         WriteFile(file, kKeptId + "\r\n");
         return std::string();
     },
     false},
    {"CapitalHexDigits",
     [](const fs::path& file) {
         WriteFile(file, "0123456789ABCDEF0123456789ABCDEF\n");
         return std::string();
     },
     false},
    {"ADigitShort",
     [](const fs::path& file) {
         WriteFile(file, kKeptId.substr(1) + "\n");
         return std::string();
     },
     false},
    // Whoever else may write the file, or owns it, could pick the install's bucket.
    {"AnIdOthersMayWrite",
     [](const fs::path& file) {
         WriteFile(file, kKeptId + "\n");
         return Run("chmod 0666 '" + file.string() + "'");
     },
     false},
    {"AnIdOfAnotherUser",
     [](const fs::path& file) {
         if (::geteuid() != 0) return std::string("chown to another uid needs root");
         WriteFile(file, kKeptId + "\n");
         return Run("chown 54321:54321 '" + file.string() + "'");
     },
     false},
    {"ALinkToAnId",
     [](const fs::path& file) {
         const fs::path target = file.parent_path().parent_path() / "elsewhere_id";
         WriteFile(target, kKeptId + "\n");
         fs::create_symlink(target, file);
         return std::string();
     },
     false},
};

class InstallIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(InstallIdTest, IsKeptOnlyWhenItIsTheUpdatersOwnAndOtherwiseMadeAnew) {
    const IdCase& c = GetParam();
    TempDirectory root;
    const fs::path app = root.path() / "app";
    fs::create_directories(app);
    const fs::path file = app / update::kInstallIdName;
    if (const std::string why = c.place(file); !why.empty()) GTEST_SKIP() << why;

    std::string id;
    const update::Outcome made = update::ReadOrMakeInstallId(app, id);
    ASSERT_FALSE(made.failed()) << update::StepName(made.step) << " " << made.code.message();
    EXPECT_TRUE(update::IsInstallId(id)) << id;
    if (c.kept) EXPECT_EQ(id, kKeptId);
    else EXPECT_NE(id, kKeptId);
    // What is asked for later is what was kept: a regular file of the updater's own.
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_EQ(ReadFile(file), id + "\n");
    std::string again;
    ASSERT_FALSE(update::ReadOrMakeInstallId(app, again).failed());
    EXPECT_EQ(again, id);
    // A link's target is never written through.
    const fs::path elsewhere = root.path() / "elsewhere_id";
    if (fs::exists(elsewhere)) EXPECT_EQ(ReadFile(elsewhere), kKeptId + "\n");
}

INSTANTIATE_TEST_SUITE_P(AtItsName, InstallIdTest, ::testing::ValuesIn(kIdCases), CaseName());

// Two installs draw two ids: the id comes from the random source, not from anything the
// installs share.
TEST(InstallId, TwoInstallsDrawTwoIds) {
    TempDirectory root;
    std::string ids[2];
    for (int i = 0; i < 2; ++i) {
        const fs::path app = root.path() / ("app" + std::to_string(i));
        fs::create_directories(app);
        ASSERT_FALSE(update::ReadOrMakeInstallId(app, ids[i]).failed());
    }
    EXPECT_NE(ids[0], ids[1]);
}

// An id that cannot be drawn or kept is never made up: the release is not taken, with the
// system's code of the call that failed, and nothing stands at the name.
TEST(InstallId, ASourceOrAWriteThatFailsEndsWithItsCodeAndLeavesNoId) {
    const struct {
        const char* name;
        std::function<void(platform::SystemCalls&)> fail;
        int code;
    } rows[] = {
        {"the random source",
         [](platform::SystemCalls& calls) {
             calls.ReadRandom = [](std::uint8_t*, std::size_t) { return platform::Status{EIO}; };
         },
         EIO},
        {"the write of the id",
         [](platform::SystemCalls& calls) {
             calls.WriteNewFile = [](const fs::path&, const std::string&) {
                 return platform::Status{ENOSPC};
             };
         },
         ENOSPC},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDirectory root;
        const fs::path app = root.path() / "app";
        fs::create_directories(app);
        update::ReleaseIndex index;
        ASSERT_TRUE(index.Parse("vlto-release-index 3\nsequence 7\nrollout 9999\n1 " +
                                std::string(64, 'a') + " a.txt\n"));
        ScopedCalls calls;
        row.fail(calls.calls());
        const update::Outcome judged = update::JudgeRollout(app, index);
        EXPECT_EQ(judged.code, update::MakeErrorCode(update::Refusal::kInstallIdUnkept));
        EXPECT_EQ(judged.cause.value(), row.code);
        EXPECT_EQ(judged.step, update::Step::kRollout);
        EXPECT_FALSE(fs::exists(app / update::kInstallIdName));
    }
}

}  // namespace
}  // namespace vlto::test
