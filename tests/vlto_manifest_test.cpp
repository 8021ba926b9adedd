// The vlto_manifest tool, run as the vendor runs it: a child process writing and reading
// real files.
#include "manifest_writer.hpp"
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/named_cases.hpp"
#include "support/temp_directory.hpp"
#include "update/release_index.hpp"
#include "update/sha256.hpp"
#include "update/update_manifest.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vlto::test {
namespace {

using namespace std::string_literals;

class VltoManifestTest : public ::testing::Test {
protected:
    void SetUp() override { platform::InitializePaths(); }

    ProcessResult Tool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), VLTO_MANIFEST_EXE);
        return RunProcess(arguments);
    }

    std::string File(const std::string& name) const { return (directory_.path() / name).string(); }

    TempDirectory directory_{"vlto-manifest"};
};

const std::string kBase = "http://127.0.0.1:8080/release/";

TEST_F(VltoManifestTest, WriteThenReadNonAsciiEntriesInSubdirectories) {
    const std::vector<std::string> entries{"Ostrivan.exe", "bin\\业.dll", "data/ഊ/notes.txt",
                                           "emoji😀\\a b.txt"};
    std::vector<std::string> write{"write", "--base", kBase, "--out", File("update_self")};
    write.insert(write.end(), entries.begin(), entries.end());
    const ProcessResult written = Tool(write);
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(written.out, "");

    // Its bytes are checked against the application's own writer's files in
    // WritesWhatTheApplicationsWriterWrites; here the updater's reader reads it back.
    std::vector<std::wstring> list;
    ASSERT_EQ(update::ReadUpdateManifest(File("update_self"), list), update::ManifestStatus::kRead);
    ASSERT_EQ(list.size(), entries.size() + 1);
    EXPECT_EQ(list[1], L"Ostrivan.exe");
    EXPECT_EQ(list[2], L"bin\\业.dll");
    EXPECT_EQ(list[3], L"data/ഊ/notes.txt");
    EXPECT_EQ(list[4], L"emoji😀\\a b.txt");

    const ProcessResult read = Tool({"read", File("update_self")});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    std::string expected = kBase + "\n";
    for (const std::string& entry : entries) expected += entry + "\n";
    EXPECT_EQ(read.out, expected);
    EXPECT_EQ(read.err, "");
}

TEST_F(VltoManifestTest, WriteFromAListFile) {
    // CR LF and LF line ends mixed, empty lines, a byte order mark and no final line end.
    WriteFile(File("list.txt"), "\xEF\xBB\xBF" "first.txt\r\n\r\nsub/业.dll\n\n\r\nlast ഊ.txt");
    const ProcessResult written =
        Tool({"write", "--from", File("list.txt"), "--out", File("update_self"), "--base", kBase});
    ASSERT_EQ(written.exitCode, 0) << written.err;

    std::vector<std::wstring> list;
    ASSERT_EQ(update::ReadUpdateManifest(File("update_self"), list), update::ManifestStatus::kRead);
    EXPECT_EQ(list, (std::vector<std::wstring>{std::wstring(kBase.begin(), kBase.end()),
                                               L"first.txt", L"sub/业.dll", L"last ഊ.txt"}));
}

TEST_F(VltoManifestTest, BaseUrlAloneMakesAManifestWithNoEntries) {
    ASSERT_EQ(Tool({"write", "--base", kBase, "--out", File("update_self")}).exitCode, 0);
    const ProcessResult read = Tool({"read", File("update_self")});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, kBase + "\n");
}

TEST_F(VltoManifestTest, EntryThatLooksLikeAnOptionAfterDoubleDash) {
    ASSERT_EQ(Tool({"write", "--base", kBase, "--out", File("update_self"), "--", "--odd"}).exitCode,
              0);
    EXPECT_EQ(Tool({"read", File("update_self")}).out, kBase + "\n--odd\n");
}

// The tool against files written by the application's own 16-bit Windows writer
// (tests/data/real_writer, made under Wine): identical bytes.
TEST_F(VltoManifestTest, WritesWhatTheApplicationsWriterWrites) {
    struct Written {
        const char* file;
        std::vector<std::string> entries;
    };
    const Written files[] = {
        {"ascii.update_self", {"Ostrivan.exe", "data\\pack.dat", "plugins/extra.dll"}},
        {"u4e1a.update_self", {"业务.txt"}},
        {"u0d0a.update_self", {"ഊ.txt"}},
        {"surrogate_pair.update_self", {"😀\\x.txt"}},
        {"base_only.update_self", {}},
    };
    const fs::path directory = fs::path(VLTO_TEST_DATA_DIR) / "real_writer";
    for (const Written& written : files) {
        SCOPED_TRACE(written.file);
        std::vector<std::string> arguments{"write", "--base", "http://127.0.0.1:8080/release/",
                                           "--out", File(written.file)};
        arguments.insert(arguments.end(), written.entries.begin(), written.entries.end());
        const ProcessResult result = Tool(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(ReadFile(File(written.file)), ReadFile(directory / written.file));
    }
}

struct BadFile {
    const char* name;
    std::string bytes;
    const char* message;  // a word the explanation must hold
};

VLTO_PRINTS_ITS_NAME(BadFile)

class VltoManifestBadFileTest : public VltoManifestTest,
                                public ::testing::WithParamInterface<BadFile> {};

TEST_P(VltoManifestBadFileTest, ReadExplainsAndFails) {
    WriteFile(File("update_self"), GetParam().bytes);
    const ProcessResult read = Tool({"read", File("update_self")});
    EXPECT_EQ(read.exitCode, 1);
    EXPECT_EQ(read.out, "");
    EXPECT_NE(read.err.find(GetParam().message), std::string::npos) << read.err;
    EXPECT_NE(read.err.find(File("update_self")), std::string::npos) << read.err;
    EXPECT_EQ(ReadFile(File("update_self")), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, VltoManifestBadFileTest,
    ::testing::Values(
        BadFile{"CutShort", manifest::ManifestBytes({u"http://h/", u"abc"}).substr(0, 50),
                "unreadable"},
        BadFile{"NoStrings", manifest::ManifestBytes({}), "unreadable"},
        BadFile{"NotAnArchive", "hello\r\n", "not an update manifest"},
        BadFile{"Empty", "", "not an update manifest"}),
    test::CaseName());

TEST_F(VltoManifestTest, ReadOfAMissingFileFails) {
    const ProcessResult read = Tool({"read", File("nothing_here")});
    EXPECT_EQ(read.exitCode, 1);
    EXPECT_NE(read.err.find("nothing_here"), std::string::npos) << read.err;
}

TEST_F(VltoManifestTest, WriteIntoADirectoryFails) {
    WriteFile(File("update_self/inside"), "x");
    const ProcessResult written = Tool({"write", "--base", kBase, "--out", File("update_self")});
    EXPECT_EQ(written.exitCode, 1);
    EXPECT_NE(written.err.find("cannot write"), std::string::npos) << written.err;
}

TEST_F(VltoManifestTest, MissingListFileFails) {
    const ProcessResult written = Tool(
        {"write", "--base", kBase, "--out", File("update_self"), "--from", File("no_list.txt")});
    EXPECT_EQ(written.exitCode, 1);
    EXPECT_NE(written.err.find("no_list.txt"), std::string::npos) << written.err;
    EXPECT_FALSE(fs::exists(File("update_self")));
}

TEST_F(VltoManifestTest, BadUsageExitsWithTwoAndShowsTheUsage) {
    WriteFile(File("list.txt"), "a\n");
    const std::vector<std::vector<std::string>> cases{
        {},
        {"frobnicate"},
        {"write"},
        {"write", "--out", File("m")},
        {"write", "--base", kBase},
        {"write", "--base", "", "--out", File("m")},
        {"write", "--base", kBase, "--out"},
        {"write", "--base", kBase, "--base", kBase, "--out", File("m")},
        {"write", "--base", kBase, "--out", File("m"), "--from", File("list.txt"), "extra"},
        {"write", "--base", kBase, "--out", File("m"), "--verbose"},
        {"read"},
        {"read", File("a"), File("b")},
    };
    for (const std::vector<std::string>& arguments : cases) {
        std::string shown;
        for (const std::string& argument : arguments) shown += " '" + argument + "'";
        SCOPED_TRACE(shown);
        const ProcessResult result = Tool(arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("usage:"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(File("m")));
    }
}

// A release folder as a vendor has it after signing: nested files, a signature beside
// each, and the index and its signature of an earlier run.
class VltoManifestIndexTest : public VltoManifestTest {
protected:
    void SetUp() override {
        VltoManifestTest::SetUp();
        for (const char* name : kFiles) {
            WriteFile(Release(name), std::string("content of ") + name);
            WriteFile(Release(name + ".minisig"s), "signature");
        }
        WriteFile(Release("update_index"), "an older index");
        WriteFile(Release("update_index.minisig"), "its signature");
    }

    std::string Release(const std::string& relative) const { return File("release/" + relative); }

    static constexpr const char* kFiles[] = {"Ostrivan.exe", "lang/en/strings.dat",
                                             "lang/业/strings.dat", "readme.txt"};
};

TEST_F(VltoManifestIndexTest, ListsEveryFileWithTheDigestsThatSha256sumGives) {
    const ProcessResult written = Tool({"index", "--sequence", "20261221031500", "--out",
                                        Release("update_index"), File("release")});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(written.out, "");
    EXPECT_FALSE(fs::exists(Release("update_index.tmp")));

    update::ReleaseIndex index;
    ASSERT_TRUE(index.Parse(ReadFile(Release("update_index"))));
    EXPECT_EQ(index.sequence(), 20261221031500u);
    EXPECT_EQ(index.size(), std::size(kFiles));
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        const update::IndexedFile* listed = index.Find(name);
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(listed->length, fs::file_size(Release(name)));
        const ProcessResult sum = RunProcess({"sha256sum", "--binary", Release(name)});
        ASSERT_EQ(sum.exitCode, 0) << sum.err;
        EXPECT_EQ(update::HexDigest(listed->sha256), sum.out.substr(0, 64));
    }
}

TEST_F(VltoManifestIndexTest, SequenceIsTheUtcTimeWhenNotGiven) {
    const ProcessResult before = RunProcess({"date", "-u", "+%Y%m%d%H%M%S"});
    const ProcessResult written =
        Tool({"index", File("release"), "--out", File("update_index")});
    const ProcessResult after = RunProcess({"date", "-u", "+%Y%m%d%H%M%S"});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    ASSERT_EQ(before.exitCode, 0);
    ASSERT_EQ(after.exitCode, 0);

    update::ReleaseIndex index;
    ASSERT_TRUE(index.Parse(ReadFile(File("update_index"))));
    EXPECT_EQ(std::to_string(index.sequence()).size(), 14u);
    EXPECT_GE(index.sequence(), std::strtoull(before.out.c_str(), nullptr, 10));
    EXPECT_LE(index.sequence(), std::strtoull(after.out.c_str(), nullptr, 10));
}

TEST_F(VltoManifestIndexTest, FailuresExitWithOne) {
    struct Failure {
        std::vector<std::string> arguments;
        const char* named;  // what the message must name
    };
    const Failure failures[] = {
        {{"index", "--out", File("update_index"), File("no_such_folder")}, "no_such_folder"},
        {{"index", "--out", File("update_index"), Release("readme.txt")}, "readme.txt"},
        {{"index", "--out", File("no_such_folder/update_index"), File("release")},
         "no_such_folder"},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.named);
        const ProcessResult result = Tool(failure.arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(failure.named), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(File("update_index")));
        EXPECT_FALSE(fs::exists(File("no_such_folder")));
    }
    // A folder with nothing to list makes no index.
    fs::create_directories(File("empty"));
    const ProcessResult empty = Tool({"index", "--out", File("update_index"), File("empty")});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_FALSE(fs::exists(File("update_index")));
}

TEST_F(VltoManifestIndexTest, BadUsageExitsWithTwoAndShowsTheUsage) {
    const std::string out = File("update_index");
    const std::string release = File("release");
    const std::vector<std::vector<std::string>> cases{
        {"index"},
        {"index", release},
        {"index", "--out", out},
        {"index", "--out"},
        {"index", "--out", out, release, release},
        {"index", "--out", out, "--out", out, release},
        {"index", "--sequence", "1", "--sequence", "2", "--out", out, release},
        {"index", "--sequence", "", "--out", out, release},
        {"index", "--sequence", "012", "--out", out, release},
        {"index", "--sequence", "-1", "--out", out, release},
        {"index", "--sequence", "18446744073709551616", "--out", out, release},
        {"index", "--sequence", "12a", "--out", out, release},
        {"index", "--out", out, release, "--sequence"},
        {"index", "--verbose", "--out", out, release},
    };
    for (const std::vector<std::string>& arguments : cases) {
        std::string shown;
        for (const std::string& argument : arguments) shown += " '" + argument + "'";
        SCOPED_TRACE(shown);
        const ProcessResult result = Tool(arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("usage:"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
}  // namespace vlto::test
