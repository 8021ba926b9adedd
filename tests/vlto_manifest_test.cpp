// The vlto_manifest tool, run as the vendor runs it: a child process writing and reading
// real files.
#include "manifest_writer.hpp"
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/named_cases.hpp"
#include "support/signing_key.hpp"
#include "support/temp_directory.hpp"
#include "support/trust_chain.hpp"
#include "update/release_index.hpp"
#include "update/root_chain.hpp"
#include "update/sha256.hpp"
#include "update/update_manifest.hpp"
#include "update/update_root.hpp"
#include "update/utc_time.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace vlto::test {
namespace {

using namespace std::string_literals;

// Each test gets a freshly built fixture, so each has its own directory_ and the files of one test
// cannot reach another. The fixtures further down derive from this one and add a release folder,
// signing keys or roots under the same directory.
class VltoManifestTest : public ::testing::Test {
protected:
    // A derived fixture that overrides SetUp has to call this one first, as those below do;
    // otherwise InitializePaths would be skipped for its tests, whose paths hold characters
    // outside ASCII.
    void SetUp() override { platform::InitializePaths(); }

    // Takes the arguments by value because it puts the program's path in front of them, so callers
    // pass just what a user would type after the program name. It does not judge the outcome: the
    // caller compares the exit code, which is 0 for success, 1 for a refusal or failure and 2 for
    // bad usage.
    ProcessResult Tool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), VLTO_MANIFEST_EXE);
        return RunProcess(arguments);
    }

    // Gives an absolute path inside the test's own directory. A name may hold '/', as in
    // "release/update_index", and File("") is the directory itself with a trailing separator.
    std::string File(const std::string& name) const { return (directory_.path() / name).string(); }

    // Declared in the base class so that it exists before the members of derived fixtures: key_
    // and vendor_ build their paths from directory_.path() in their initialisers.
    TempDirectory directory_{"vlto-manifest"};
};

const std::string kBase = "http://127.0.0.1:8080/release/";

TEST_F(VltoManifestTest, WriteThenReadNonAsciiEntriesInSubdirectories) {
    // The entries mix both separators, spaces and characters of different widths. The emoji lies
    // outside the Basic Multilingual Plane, so in UTF-16 it takes two units, which a conversion
    // working one unit at a time would break.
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
    ASSERT_FALSE(update::ReadUpdateManifest(File("update_self"), list).failed());
    // Element 0 of the list is the base URL and the entries follow from 1, so the four entries
    // here give a list of five.
    ASSERT_EQ(list.size(), entries.size() + 1);
    EXPECT_EQ(list[1], L"Ostrivan.exe");
    EXPECT_EQ(list[2], L"bin\\业.dll");
    EXPECT_EQ(list[3], L"data/ഊ/notes.txt");
    EXPECT_EQ(list[4], L"emoji😀\\a b.txt");

    const ProcessResult read = Tool({"read", File("update_self")});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    // The printed form is one line for the base URL and then one per entry in the order given,
    // with the separators left as they were typed.
    std::string expected = kBase + "\n";
    for (const std::string& entry : entries) expected += entry + "\n";
    EXPECT_EQ(read.out, expected);
    EXPECT_EQ(read.err, "");
}

// The list's literal is split after the byte order mark because a hex escape takes in every hex
// digit that follows it: the 'f' of "first" would otherwise become part of \xBF. Splitting the
// text at its line ends gives six lines, three of them empty once a CR is dropped, so three
// entries must remain.
TEST_F(VltoManifestTest, WriteFromAListFile) {
    // CR LF and LF line ends mixed, empty lines, a byte order mark and no final line end.
    WriteFile(File("list.txt"), "\xEF\xBB\xBF" "first.txt\r\n\r\nsub/业.dll\n\n\r\nlast ഊ.txt");
    const ProcessResult written =
        Tool({"write", "--from", File("list.txt"), "--out", File("update_self"), "--base", kBase});
    ASSERT_EQ(written.exitCode, 0) << written.err;

    std::vector<std::wstring> list;
    ASSERT_FALSE(update::ReadUpdateManifest(File("update_self"), list).failed());
    // The base URL is widened one char at a time, which is right only while kBase is plain ASCII.
    // The comparison of whole lists also proves that no empty entry, stray CR or byte order mark
    // got in.
    EXPECT_EQ(list, (std::vector<std::wstring>{std::wstring(kBase.begin(), kBase.end()),
                                               L"first.txt", L"sub/业.dll", L"last ഊ.txt"}));
}

// A list that holds just the base URL is valid in both directions, unlike a manifest with no
// strings at all, which the NoStrings case below expects to be unreadable.
TEST_F(VltoManifestTest, BaseUrlAloneMakesAManifestWithNoEntries) {
    ASSERT_EQ(Tool({"write", "--base", kBase, "--out", File("update_self")}).exitCode, 0);
    const ProcessResult read = Tool({"read", File("update_self")});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, kBase + "\n");
}

// Without the double dash an argument that starts with two dashes is taken for an option, and an
// unknown one ends in exit code 2, as the --verbose case of the usage test shows. After it, the
// same text is an ordinary entry.
TEST_F(VltoManifestTest, EntryThatLooksLikeAnOptionAfterDoubleDash) {
    ASSERT_EQ(Tool({"write", "--base", kBase, "--out", File("update_self"), "--", "--odd"}).exitCode,
              0);
    EXPECT_EQ(Tool({"read", File("update_self")}).out, kBase + "\n--odd\n");
}

// The tool against files written by the application's own 16-bit Windows writer
// (tests/data/real_writer, made under Wine): identical bytes.
TEST_F(VltoManifestTest, WritesWhatTheApplicationsWriterWrites) {
    // One reference file in tests/data/real_writer and the entries that must reproduce it. The
    // same name is used for the tool's output in the temporary directory, so a failure points at
    // the matching pair.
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
        // The base URL is part of the bytes compared, so it belongs to the recorded files and must
        // stay as it is here even if kBase is ever changed.
        std::vector<std::string> arguments{"write", "--base", "http://127.0.0.1:8080/release/",
                                           "--out", File(written.file)};
        arguments.insert(arguments.end(), written.entries.begin(), written.entries.end());
        const ProcessResult result = Tool(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // The files are compared whole rather than parsed, so a difference in a length field or in
        // the encoding of a string fails even when a reader would accept both forms.
        EXPECT_EQ(ReadFile(File(written.file)), ReadFile(directory / written.file));
    }
}

// One unreadable input for the read command. The bytes are a std::string and not a C string, so a
// zero byte inside a manifest does not cut the content short.
struct BadFile {
    const char* name;
    std::string bytes;
    const char* message;  // a word the explanation must hold
};

VLTO_PRINTS_ITS_NAME(BadFile)

class VltoManifestBadFileTest : public VltoManifestTest,
                                public ::testing::WithParamInterface<BadFile> {};

// A failed read must leave stdout empty, so that a script which takes the list from there never
// gets half of one. The explanation goes to stderr and names both the fault and the file.
TEST_P(VltoManifestBadFileTest, ReadExplainsAndFails) {
    WriteFile(File("update_self"), GetParam().bytes);
    const ProcessResult read = Tool({"read", File("update_self")});
    EXPECT_EQ(read.exitCode, 1);
    EXPECT_EQ(read.out, "");
    EXPECT_NE(read.err.find(GetParam().message), std::string::npos) << read.err;
    EXPECT_NE(read.err.find(File("update_self")), std::string::npos) << read.err;
    // Reading must not alter its input, so the file still holds exactly the bytes it was given.
    EXPECT_EQ(ReadFile(File("update_self")), GetParam().bytes);
}

// Two kinds of damage get two messages. The first two cases start from bytes made by the manifest
// writer and count as unreadable manifests; the last two never were manifests. CutShort keeps the
// first 50 bytes, so the whole must be longer than that or substr would return it uncut and the
// case would test nothing.
INSTANTIATE_TEST_SUITE_P(
    Files, VltoManifestBadFileTest,
    ::testing::Values(
        BadFile{"CutShort", manifest::ManifestBytes({u"http://h/", u"abc"}).substr(0, 50),
                "unreadable"},
        BadFile{"NoStrings", manifest::ManifestBytes({}), "unreadable"},
        BadFile{"NotAnArchive", "hello\r\n", "not an update manifest"},
        BadFile{"Empty", "", "not an update manifest"}),
    test::CaseName());

// The path the user gave must be in the message, and the exit code is 1 and not 2, because the
// command itself was well formed.
TEST_F(VltoManifestTest, ReadOfAMissingFileFails) {
    const ProcessResult read = Tool({"read", File("nothing_here")});
    EXPECT_EQ(read.exitCode, 1);
    EXPECT_NE(read.err.find("nothing_here"), std::string::npos) << read.err;
}

// Writing a file below update_self turns that name into a directory, so the tool cannot put its
// output there. This reaches the failure of the write itself, after the arguments and entries have
// been accepted.
TEST_F(VltoManifestTest, WriteIntoADirectoryFails) {
    WriteFile(File("update_self/inside"), "x");
    const ProcessResult written = Tool({"write", "--base", kBase, "--out", File("update_self")});
    EXPECT_EQ(written.exitCode, 1);
    EXPECT_NE(written.err.find("cannot write"), std::string::npos) << written.err;
}

// The list is needed before anything can be written, so a missing one must leave no output file,
// not even one holding the base URL alone.
TEST_F(VltoManifestTest, MissingListFileFails) {
    const ProcessResult written = Tool(
        {"write", "--base", kBase, "--out", File("update_self"), "--from", File("no_list.txt")});
    EXPECT_EQ(written.exitCode, 1);
    EXPECT_NE(written.err.find("no_list.txt"), std::string::npos) << written.err;
    EXPECT_FALSE(fs::exists(File("update_self")));
}

// Exit code 2 is kept for commands that are wrong as typed: no or an unknown command, a required
// option absent, empty, repeated or without its value, an unknown option, or the wrong number of
// files for read. Scripts can thus tell a typing error from a refused release.
TEST_F(VltoManifestTest, BadUsageExitsWithTwoAndShowsTheUsage) {
    // The list file has to exist for the row that gives both --from and an entry. With a missing
    // file the tool would have a second reason to fail, and the row would no longer prove that the
    // combination is what it rejects.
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
        // The arguments are quoted one by one in the trace, so that an empty argument or one with
        // a space stays visible when a row fails.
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
    // Every file gets content that contains its own path, so no two share a digest and an index
    // that mixed them up would fail. The signatures and the older index are there to be left out:
    // the tests expect exactly std::size(kFiles) listed files.
    void SetUp() override {
        VltoManifestTest::SetUp();
        for (const char* name : kFiles) {
            WriteFile(Release(name), std::string("content of ") + name);
            // The s suffix makes the literal a std::string; a const char* and a plain literal
            // cannot be joined with +.
            WriteFile(Release(name + ".minisig"s), "signature");
        }
        WriteFile(Release("update_index"), "an older index");
        WriteFile(Release("update_index.minisig"), "its signature");
    }

    std::string Release(const std::string& relative) const { return File("release/" + relative); }

    // The paths use '/', which is the form the index is searched with, and cover a file at the
    // top, nested folders and a folder name outside ASCII.
    static constexpr const char* kFiles[] = {"Ostrivan.exe", "lang/en/strings.dat",
                                             "lang/业/strings.dat", "readme.txt"};
};

TEST_F(VltoManifestIndexTest, ListsEveryFileWithTheDigestsThatSha256sumGives) {
    const ProcessResult written = Tool({"index", "--sequence", "20261221031500", "--out",
                                        Release("update_index"), File("release")});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(written.out, "");
    // Nothing named update_index.tmp may stay behind in the release folder, where it would be
    // published along with the release.
    EXPECT_FALSE(fs::exists(Release("update_index.tmp")));

    update::ReleaseIndex index;
    ASSERT_TRUE(index.Parse(ReadFile(Release("update_index"))));
    EXPECT_EQ(index.sequence(), 20261221031500u);
    // The folder holds ten files at this point: four of the release, their four signatures, and
    // the older index with its own. Only the four are listed, so neither signatures nor the index
    // being replaced count as content.
    EXPECT_EQ(index.size(), std::size(kFiles));
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        const update::IndexedFile* listed = index.Find(name);
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(listed->length, fs::file_size(Release(name)));
        // The digests are compared with an independent program's and not with the updater's own
        // hash code, which could share a mistake with the tool. sha256sum prints the 64 hex digits
        // first and the file name after them, hence the cut at 64.
        const ProcessResult sum = RunProcess({"sha256sum", "--binary", Release(name)});
        ASSERT_EQ(sum.exitCode, 0) << sum.err;
        EXPECT_EQ(update::HexDigest(listed->sha256), sum.out.substr(0, 64));
    }
}

// --base writes the URL the release is published at as a request carries it, in a
// version 3 index, and refuses what the updater would refuse as a manifest's base URL.
TEST_F(VltoManifestIndexTest, BaseIsWrittenAsARequestCarriesItOrRefused) {
    // One --base value and the text the index must carry for it.
    struct Given {
        const char* base;
        const char* written;  // nullptr: refused, nothing written
    };
    // In the second row the space becomes %20 and the two UTF-8 bytes of ü become %C3%BC, while
    // '/' and ':' stay as they are. The last two rows break one rule each: a scheme other than
    // those accepted, and no '/' at the end.
    for (const Given& given : {Given{"https://updates.example.com/app/", "https://updates.example.com/app/"},
                               Given{"http://h/rel \xC3\xBC/", "http://h/rel%20%C3%BC/"},
                               Given{"ftp://h/app/", nullptr},
                               Given{"http://h/app", nullptr}}) {
        SCOPED_TRACE(given.base);
        // SetUp and the earlier rounds leave an index here. Without the removal, the check that a
        // refused base writes nothing would find the old file and fail.
        fs::remove(Release("update_index"));
        const ProcessResult written = Tool({"index", "--sequence", "300", "--base", given.base,
                                            "--out", Release("update_index"), File("release")});
        if (given.written == nullptr) {
            // A refused base URL gives exit code 1, while a malformed channel or rollout in the
            // next test gives 2.
            EXPECT_EQ(written.exitCode, 1) << written.err;
            EXPECT_NE(written.err.find("refused"), std::string::npos) << written.err;
            EXPECT_FALSE(fs::exists(Release("update_index")));
            continue;
        }
        ASSERT_EQ(written.exitCode, 0) << written.err;
        const std::string text = ReadFile(Release("update_index"));
        // Takes the first two lines with their line ends. The inner find gives the first line end,
        // at 20, the outer one searches from 21 and gives the second, at 33, and the cut therefore
        // has 34 characters. The text is compared directly because Parse would hide the exact
        // spelling of the header.
        EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
                  "vlto-release-index 3\nsequence 300\n");
        update::ReleaseIndex index;
        ASSERT_TRUE(index.Parse(text));
        EXPECT_EQ(index.header().base, given.written);
        EXPECT_EQ(index.size(), std::size(kFiles));
    }
    // With forms too: the header comes before the first file line.
    ASSERT_EQ(Tool({"index", "--sequence", "300", "--base", "http://h/", "--compress", "--out",
                    Release("update_index"), File("release")})
                  .exitCode,
              0);
    // A header line such as the base decides the version: the index is in version 3 here, whereas
    // --compress without such a line gives version 2, as the test of the forms shows.
    update::ReleaseIndex index;
    ASSERT_TRUE(index.Parse(ReadFile(Release("update_index"))));
    EXPECT_EQ(index.version(), 3);
    EXPECT_EQ(index.header().base, "http://h/");
}

// --channel and --rollout write their lines in a version 3 index, and refuse values the
// updater would refuse, writing nothing.
TEST_F(VltoManifestIndexTest, ChannelAndRolloutAreWrittenOrRefused) {
    // One set of options with the header it must produce. For a refused set basisPoints has no
    // meaning and is left at 0.
    struct Given {
        std::vector<std::string> options;
        const char* channel;  // nullptr: refused as bad usage, nothing written
        std::uint32_t basisPoints;
    };
    // The share is a whole number of basis points, so 500 stands for 5 percent and 10000 for
    // everyone. Both ends, 0 and 10000, are accepted and 10001 is not. A row without --rollout
    // must read back as the whole rollout, and one without --channel as an empty channel, while an
    // explicitly empty channel is refused.
    const Given cases[] = {
        {{"--channel", "beta"}, "beta", update::kWholeRollout},
        {{"--channel", "lts-3.1", "--rollout", "500"}, "lts-3.1", 500},
        {{"--rollout", "0"}, "", 0},
        {{"--rollout", "10000"}, "", 10000},
        {{"--rollout", "10001"}, nullptr, 0},
        {{"--rollout", "5%"}, nullptr, 0},
        {{"--rollout", "-1"}, nullptr, 0},
        {{"--channel", "be ta"}, nullptr, 0},
        {{"--channel", "b\xC3\xA9ta"}, nullptr, 0},
        {{"--channel", ""}, nullptr, 0},
    };
    for (const Given& given : cases) {
        std::string shown;
        for (const std::string& option : given.options) shown += " '" + option + "'";
        SCOPED_TRACE(shown);
        // Removed in each round so that the index read below is the one this round wrote, and so
        // that a refusal can be seen to write nothing.
        fs::remove(Release("update_index"));
        std::vector<std::string> arguments{"index", "--sequence", "300"};
        arguments.insert(arguments.end(), given.options.begin(), given.options.end());
        arguments.insert(arguments.end(), {"--out", Release("update_index"), File("release")});
        const ProcessResult written = Tool(arguments);
        if (given.channel == nullptr) {
            EXPECT_EQ(written.exitCode, 2) << written.err;
            EXPECT_FALSE(fs::exists(Release("update_index")));
            continue;
        }
        ASSERT_EQ(written.exitCode, 0) << written.err;
        update::ReleaseIndex index;
        ASSERT_TRUE(index.Parse(ReadFile(Release("update_index"))));
        EXPECT_EQ(index.version(), 3);
        EXPECT_EQ(index.header().channel, given.channel);
        EXPECT_EQ(index.header().rolloutBasisPoints, given.basisPoints);
        EXPECT_EQ(index.size(), std::size(kFiles));
    }
}

// The forms the tool makes are the standard zstd tool's: each patch applies with
// `zstd -d --patch-from` to the earlier release's file, each compressed form decodes with
// `zstd -d`, and both give the file the index lists, byte for byte.
TEST_F(VltoManifestIndexTest, PatchesAndCompressedFormsAreTheStandardToolsFormat) {
    // The 4000 lines come to 94890 bytes, and the three versions of the file differ only in the
    // few characters after them. A patch therefore has almost nothing to carry, which the limit of
    // 200 bytes further down relies on.
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "entry " + std::to_string(i) + " of the table\n";
    for (const char* earlier : {"old1", "old2"}) {
        WriteFile(File(earlier + "/Ostrivan.exe"s), text + earlier);
        WriteFile(File(earlier + "/readme.txt"s), "content of readme.txt");  // unchanged
    }
    WriteFile(Release("Ostrivan.exe"), text + "new");
    // Each earlier folder gets an index numbered one minute below the new release's
    // 20261221031500, so that naming it with --previous does not run into the refusal to go
    // backwards.
    for (const char* earlier : {"old1", "old2"}) {
        ASSERT_EQ(Tool({"index", "--sequence", "20261221031400", "--out",
                        File(earlier + "/update_index"s), File(earlier)})
                      .exitCode,
                  0);
    }
    // Earlier release folders named as the previous releases, or as the sources of
    // patches with compression asked for: the same forms.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--previous", File("old1"), "--previous", File("old2")},
          std::vector<std::string>{"--patch-from", File("old1"), "--compress", "--patch-from",
                                   File("old2")}}) {
        SCOPED_TRACE(options.front());
        // The forms of the first round would otherwise still be in the release folder in the
        // second, and a form that the second set of options failed to write could go unnoticed.
        fs::remove_all(Release("update_forms"));
        std::vector<std::string> arguments = {"index", "--sequence", "20261221031500"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), {"--out", Release("update_index"), File("release")});
        const ProcessResult written = Tool(arguments);
        ASSERT_EQ(written.exitCode, 0) << written.err;

        update::ReleaseIndex index;
        ASSERT_TRUE(index.Parse(ReadFile(Release("update_index"))));
        EXPECT_EQ(index.version(), 2);
        EXPECT_EQ(index.size(), std::size(kFiles));  // the forms are not listed as files
        std::size_t position = 0;
        // Find reports the file's position through its second argument, and FormsOf turns that
        // position into a range: the forms of one file lie together, from first up to but not
        // including first + count.
        ASSERT_NE(index.Find("Ostrivan.exe", position), nullptr);
        std::size_t first = 0;
        std::size_t count = 0;
        index.FormsOf(position, first, count);
        ASSERT_EQ(count, 3u);  // compressed, and one patch from each earlier release
        for (std::size_t form = first; form < first + count; ++form) {
            SCOPED_TRACE(std::string(index.FormPathAt(form)));
            const std::string stored = Release(std::string(index.FormPathAt(form)));
            const update::IndexedForm& listed = index.FormAt(form);
            // The travels fields describe the stored form itself, not the file it turns into, so
            // they are compared with the file under update_forms. The decoded result is checked
            // separately below.
            EXPECT_EQ(fs::file_size(stored), listed.travels.length);
            EXPECT_EQ(update::Sha256Of(ReadFile(stored)), listed.travels.sha256);
            std::vector<std::string> decode = {"zstd", "-q", "-d", "-f", stored, "-o", File("out")};
            if (listed.kind == update::IndexedForm::Kind::kPatch) {
                // A patch names its source by digest, not by folder. If the digest is not that of
                // the old1 file the test assumes old2, and the next line confirms the choice, so a
                // patch from an unknown source fails there.
                const std::string source =
                    update::Sha256Of(text + "old1") == listed.source ? "old1" : "old2";
                EXPECT_EQ(update::Sha256Of(text + source), listed.source);
                // zstd needs the very file the patch was made from; with the other release's file,
                // which differs at its end, the patch would not give the right result.
                decode.push_back("--patch-from=" + File(source + "/Ostrivan.exe"));
                EXPECT_LT(listed.travels.length, 200u);
            }
            const ProcessResult decoded = RunProcess(decode);
            ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
            EXPECT_EQ(ReadFile(File("out")), text + "new");
        }
        // Neither a patch for an unchanged file nor a compressed form that does not pay.
        ASSERT_NE(index.Find("readme.txt", position), nullptr);
        index.FormsOf(position, first, count);
        EXPECT_EQ(count, 0u);
    }
    update::ReleaseIndex index;

    // Without either option the index stays in version 1.
    ASSERT_EQ(Tool({"index", "--out", Release("update_index"), File("release")}).exitCode, 0);
    ASSERT_TRUE(index.Parse(ReadFile(Release("update_index"))));
    EXPECT_EQ(index.version(), 1);
    // Only failure is required here, not a particular exit code: an earlier release that does not
    // exist must not be passed over quietly, since the vendor would then publish without the
    // patches asked for.
    EXPECT_NE(Tool({"index", "--patch-from", File("missing"), "--out", Release("update_index"),
                    File("release")}).exitCode, 0);
}

// The tool's clock reading is enclosed between two calls of date. Numbers of the form year, month,
// day, hour, minute, second compare in time order, and both comparisons allow equality because the
// three programs may run within one second.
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
    // strtoull stops at the line end that date prints, so the output needs no trimming.
    EXPECT_GE(index.sequence(), std::strtoull(before.out.c_str(), nullptr, 10));
    EXPECT_LE(index.sequence(), std::strtoull(after.out.c_str(), nullptr, 10));
}

// These commands are well formed but cannot be carried out, hence exit code 1, and the message
// must name the path at fault: a folder that does not exist, a file given where a folder belongs,
// and an output whose parent folder does not exist.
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
        // The tool must not create the output's parent folder; a mistyped path would otherwise
        // leave an index in a place nobody looks at.
        EXPECT_FALSE(fs::exists(File("no_such_folder")));
    }
    // A folder with nothing to list makes no index.
    fs::create_directories(File("empty"));
    const ProcessResult empty = Tool({"index", "--out", File("update_index"), File("empty")});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_FALSE(fs::exists(File("update_index")));
}

TEST_F(VltoManifestIndexTest, BadUsageExitsWithTwoAndShowsTheUsage) {
    // This path lies outside the release folder and nothing in the test writes it, so its absence
    // after each row is proof that the bad command stopped before any output.
    const std::string out = File("update_index");
    const std::string release = File("release");
    // The sequence must be a plain decimal number that fits 64 bits. 18446744073709551616 is 2 to
    // the 64th, one more than the largest value, and would become 0 if it wrapped; "012" has a
    // leading zero, and an empty value, a sign or a letter is refused too.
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

// What the updater would refuse is refused at writing time, each with the rule it breaks,
// and nothing is written.
TEST_F(VltoManifestTest, WriteRefusesWhatTheUpdaterRefusesNamingTheRule) {
    // One manifest that must be refused. The last entry is the offending one where the base is
    // good, which is why the trace shows entries.back().
    struct Refusal {
        std::string base;
        std::vector<std::string> entries;
        const char* rule;  // words of the message
    };
    const Refusal refusals[] = {
        {"http://127.0.0.1:8080/release", {"a.txt"}, "must end with '/'"},
        {"ftp://downloads.example.com/", {"a.txt"}, "http:// or https://"},
        {"file://server/share/", {"a.txt"}, "no other host"},
        {"downloads.example.com/", {"a.txt"}, "http:// or https://"},
        {kBase, {"a.txt", ""}, "must name a file"},
        {kBase, {"../evil.txt"}, "'..'"},
        {kBase, {"sub\\..\\..\\evil.txt"}, "'..'"},
        {kBase, {"sub//a.txt"}, "no release index can list"},
        {kBase, {"/etc/passwd"}, "no release index can list"},
        {kBase, {"tab\there"}, "no release index can list"},
        {kBase, {"update_journal"}, "the updater's own files"},
        {kBase, {"UPDATE_BACKUP\\a.dll"}, "the updater's own files"},
        {kBase, {"update_committed"}, "the updater's own files"},
        {kBase, {"COM1.txt"}, "Windows device"},
        {kBase, {"lib\\aux.dll"}, "Windows device"},
    };
    for (const Refusal& refusal : refusals) {
        std::vector<std::string> arguments{"write", "--base", refusal.base, "--out", File("m")};
        arguments.insert(arguments.end(), refusal.entries.begin(), refusal.entries.end());
        SCOPED_TRACE(refusal.base + " " + refusal.entries.back());
        const ProcessResult result = Tool(arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(refusal.rule), std::string::npos) << result.err;
        // A refused entry is not a usage error, so the usage text must stay out of the message,
        // where it would bury the rule that was broken.
        EXPECT_EQ(result.err.find("usage:"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(File("m")));
    }
    // Every refused entry is named, not only the first.
    const ProcessResult two = Tool({"write", "--base", kBase, "--out", File("m"), "../one",
                                    "fine.txt", "two/../../x"});
    EXPECT_EQ(two.exitCode, 1);
    EXPECT_NE(two.err.find("'../one'"), std::string::npos) << two.err;
    EXPECT_NE(two.err.find("'two/../../x'"), std::string::npos) << two.err;
    EXPECT_NE(two.err.find("2 of 3 entries refused"), std::string::npos) << two.err;

    // Written all the same when asked, for tests of the updater's refusals.
    const ProcessResult unchecked = Tool({"write", "--unchecked", "--base", "ftp://h", "--out",
                                          File("m"), "../one", ""});
    EXPECT_EQ(unchecked.exitCode, 0) << unchecked.err;
    // Read back, the list is shown as it stands and each thing the updater refuses in it is
    // named: the base URL's rule and every refused entry.
    const ProcessResult read = Tool({"read", File("m")});
    // The list goes to stdout in full even though the exit code is 1, so a vendor can see what the
    // file holds. The empty entry shows as an empty line, hence the two line ends at the close.
    EXPECT_EQ(read.out, "ftp://h\n../one\n\n");
    EXPECT_EQ(read.exitCode, 1);
    EXPECT_NE(read.err.find("refuses its base URL: the base URL must be an http://"), std::string::npos)
        << read.err;
    EXPECT_NE(read.err.find("entry '../one'"), std::string::npos) << read.err;
    EXPECT_NE(read.err.find("entry ''"), std::string::npos) << read.err;

    // The file m is written anew with a base that lacks its final '/' and one forbidden entry
    // beside a good one, so the read below can show that faults are named and the good entry is
    // not.
    ASSERT_EQ(Tool({"write", "--unchecked", "--base", "http://h/release", "--out", File("m"),
                    "update_journal", "a.txt"})
                  .exitCode,
              0);
    const ProcessResult slashless = Tool({"read", File("m")});
    EXPECT_EQ(slashless.exitCode, 1);
    EXPECT_NE(slashless.err.find("must end with '/'"), std::string::npos) << slashless.err;
    EXPECT_NE(slashless.err.find("entry 'update_journal': the entry names one of the updater's own"),
              std::string::npos)
        << slashless.err;
    EXPECT_EQ(slashless.err.find("'a.txt'"), std::string::npos) << slashless.err;
}

// A release index as ./dev sign writes it, for the options that read one.
class VltoManifestWithIndexTest : public VltoManifestTest {
protected:
    // The index is numbered for the start of the year 3000. Any number taken from the clock is
    // lower, so tests can provoke a step backwards without giving a sequence of their own.
    void SetUp() override {
        VltoManifestTest::SetUp();
        for (const char* name : {"Ostrivan.exe", "lang/en/strings.dat", "lang/业/a b.dat"})
            WriteFile(File("release/"s + name), std::string("content of ") + name);
        ASSERT_EQ(Tool({"index", "--sequence", "30000101000000", "--out", Index(), File("release")})
                      .exitCode,
                  0);
    }
    std::string Index() const { return File("release/update_index"); }
};

TEST_F(VltoManifestWithIndexTest, WriteWithIndexAcceptsListedEntriesAndRefusesOthers) {
    // The index holds its paths with '/', the entry is given with backslashes, and the two must
    // still match.
    const ProcessResult listed = Tool({"write", "--base", kBase, "--out", File("m"), "--index",
                                       Index(), "lang\\业\\a b.dat", "Ostrivan.exe"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;

    // Removed so that the next command, which must fail, can be shown to have written nothing.
    fs::remove(File("m"));
    // Compared exactly, case included, as the updater compares them.
    const ProcessResult unlisted = Tool({"write", "--base", kBase, "--out", File("m"), "--index",
                                         Index(), "Ostrivan.exe", "ostrivan.exe", "new.dll"});
    EXPECT_EQ(unlisted.exitCode, 1);
    EXPECT_NE(unlisted.err.find("'ostrivan.exe': the release index"), std::string::npos)
        << unlisted.err;
    EXPECT_NE(unlisted.err.find("'new.dll'"), std::string::npos) << unlisted.err;
    EXPECT_NE(unlisted.err.find("does not list it"), std::string::npos) << unlisted.err;
    EXPECT_FALSE(fs::exists(File("m")));

    // The release folder stands for its index.
    EXPECT_EQ(Tool({"write", "--base", kBase, "--out", File("m"), "--index", File("release"),
                    "Ostrivan.exe"})
                  .exitCode,
              0);
    // The first line alone is right and everything after it is missing, so recognising the heading
    // is not enough; the index has to parse.
    WriteFile(File("not_an_index"), "vlto-release-index 1\n");
    const ProcessResult malformed = Tool(
        {"write", "--base", kBase, "--out", File("n"), "--index", File("not_an_index"), "a"});
    EXPECT_EQ(malformed.exitCode, 1);
    EXPECT_NE(malformed.err.find("not a release index"), std::string::npos) << malformed.err;
    EXPECT_FALSE(fs::exists(File("n")));
}

// A manifest for an index bound to its base URL must name that URL, in whatever form
// the application writes it; the updater would refuse the release from any other.
TEST_F(VltoManifestWithIndexTest, WriteWithABoundIndexNeedsItsBaseUrl) {
    ASSERT_EQ(Tool({"index", "--sequence", "30000101000000", "--base", "http://h/rel \xC3\xBC/",
                    "--out", Index(), File("release")})
                  .exitCode,
              0);
    for (const char* option : {"--index", "--from-index"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> arguments{"write", "--base", "http://h/rel \xC3\xBC/", "--out",
                                           File("m"), option, Index()};
        // With --index the entries are still given by hand, so one is needed; --from-index takes
        // them from the index and counts any further entry as bad usage.
        if (std::string(option) == "--index") arguments.push_back("Ostrivan.exe");
        const ProcessResult same = Tool(arguments);
        EXPECT_EQ(same.exitCode, 0) << same.err;
        // The second command of the round must leave no file, which can be seen only once the
        // first one's output is gone.
        fs::remove(File("m"));
        // Index 2 is the value after "write" and "--base". The vector's order matters here: an
        // argument added before that place would make this line overwrite the wrong one.
        arguments[2] = kBase;
        const ProcessResult other = Tool(arguments);
        EXPECT_EQ(other.exitCode, 1);
        EXPECT_NE(other.err.find("names the base URL http://h/rel%20%C3%BC/, not " + kBase),
                  std::string::npos)
            << other.err;
        EXPECT_FALSE(fs::exists(File("m")));
    }
}

TEST_F(VltoManifestWithIndexTest, WriteFromIndexListsItsFilesAsTheApplicationWritesThem) {
    const ProcessResult written =
        Tool({"write", "--base", kBase, "--out", File("m"), "--from-index", Index()});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    const ProcessResult read = Tool({"read", File("m")});
    // The paths come out with backslashes and in byte order: 'O' sorts before 'l', and the 'e' of
    // en before the first UTF-8 byte, 0xE4, of 业.
    EXPECT_EQ(read.out, kBase + "\nOstrivan.exe\nlang\\en\\strings.dat\nlang\\业\\a b.dat\n");
    // Byte for byte what the entries given one by one make.
    ASSERT_EQ(Tool({"write", "--base", kBase, "--out", File("by_hand"), "Ostrivan.exe",
                    "lang\\en\\strings.dat", "lang\\业\\a b.dat"})
                  .exitCode,
              0);
    EXPECT_EQ(ReadFile(File("m")), ReadFile(File("by_hand")));

    // --from-index is a complete source of entries, so adding entries, a second index or a list
    // file is contradictory and refused as bad usage. The list file named here is never written,
    // yet the exit code is 2 and not 1, so the combination is judged before the file is opened.
    for (const std::vector<std::string>& both :
         {std::vector<std::string>{"--from-index", Index(), "extra.txt"},
          std::vector<std::string>{"--from-index", Index(), "--index", Index()},
          std::vector<std::string>{"--from-index", Index(), "--from", File("list")}}) {
        std::vector<std::string> arguments{"write", "--base", kBase, "--out", File("twice")};
        arguments.insert(arguments.end(), both.begin(), both.end());
        EXPECT_EQ(Tool(arguments).exitCode, 2);
        EXPECT_FALSE(fs::exists(File("twice")));
    }
}

// A sequence number that goes backwards strands everyone who installed the higher one.
TEST_F(VltoManifestWithIndexTest, IndexRefusesToGoBelowThePreviousReleaseUnlessAllowed) {
    // One way of numbering a new index, with the exit code and what stderr must say about it.
    struct Numbering {
        std::vector<std::string> options;
        int exitCode;
        const char* says;  // on stderr; empty: nothing at all
    };
    // The release's index is numbered 30000101000000, later than the time now.
    ASSERT_EQ(Tool({"index", "--sequence", "20000101000000", "--out", File("old_index"),
                    File("release")})
                  .exitCode,
              0);
    // Higher than the previous number passes quietly, equal passes with a notice, lower fails
    // unless --allow-older turns the failure into a warning. 30000100235959 names day 00 and is no
    // calendar time, yet it is judged simply as the lower number. A low sequence without
    // --previous is written too, with a warning measured against the clock.
    const Numbering cases[] = {
        {{"--sequence", "30000101000001", "--previous", Index()}, 0, ""},
        {{"--previous", File("old_index")}, 0, ""},  // by the time now
        {{"--sequence", "30000101000000", "--previous", Index()}, 0, "is the previous release's"},
        {{"--sequence", "30000100235959", "--previous", Index()}, 1, "lower than the previous"},
        {{"--previous", File("release")}, 1, "lower than the previous"},
        {{"--sequence", "7", "--previous", Index(), "--allow-older"}, 0, "warning: the sequence 7"},
        {{"--sequence", "7"}, 0, "lower than the number by the UTC time now"},
        {{"--previous", File("no_such_index")}, 1, "no_such_index"},
    };
    for (const Numbering& numbering : cases) {
        std::vector<std::string> arguments{"index", "--out", File("new_index")};
        arguments.insert(arguments.end(), numbering.options.begin(), numbering.options.end());
        arguments.push_back(File("release"));
        std::string shown;
        for (const std::string& option : numbering.options) shown += " " + option;
        SCOPED_TRACE(shown);
        const ProcessResult result = Tool(arguments);
        EXPECT_EQ(result.exitCode, numbering.exitCode) << result.err;
        // Rows with an empty text demand complete silence. Searching for an empty string would
        // succeed on any output, so this case needs its own comparison.
        if (*numbering.says == '\0') {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.err.find(numbering.says), std::string::npos) << result.err;
        }
        // The index exists exactly when the exit code is 0: warnings do not hold it back, and a
        // refusal leaves nothing behind. It is then removed so the next row starts from the same
        // state.
        EXPECT_EQ(fs::exists(File("new_index")), numbering.exitCode == 0);
        fs::remove(File("new_index"));
    }
    // --allow-older lifts the comparison with a previous release, so without --previous it has
    // nothing to act on and counts as bad usage.
    EXPECT_EQ(Tool({"index", "--out", File("new_index"), "--allow-older", File("release")}).exitCode,
              2);
}

// A release checked as the updater fetches it, from its folder and from its server.
class VltoManifestCheckTest : public VltoManifestTest {
protected:
    // The sizes are 11, 300000 and 0 bytes, which gives the 300011 bytes in 3 files that the
    // summaries below expect; changing a content means changing those texts. The files are written
    // before signing because the index records their lengths and digests.
    void SetUp() override {
        VltoManifestTest::SetUp();
        WriteFile(Release("Ostrivan.exe"), "the program");
        WriteFile(Release("lang/业/a b.dat"), std::string(300000, 'd'));
        WriteFile(Release("empty.txt"), "");
        key_.SignRelease(Release(""), 20261221031500);
    }
    // Release("") ends in a separator, unlike File("release"). The tests use both spellings of the
    // folder, and the first also as the end of the file: URL that the check prints.
    std::string Release(const std::string& name) const { return File("release/" + name); }
    ProcessResult Check(const std::string& base, const fs::path& key) {
        return Tool({"check", "--key", key.string(), base});
    }

    // The keys lie beside the release folder and not in it, since the check reports files in the
    // folder that the index does not list.
    SigningKey key_{directory_.path() / "keys"};
};

TEST_F(VltoManifestCheckTest, AReleaseAsSignedPassesFromItsFolderAndFromItsServer) {
    // The server hands out the release folder as its root, so its URL serves as the base URL and
    // the index lies directly below it.
    HttpServer server(Release(""));
    for (const std::string& base : {File("release"), Release(""), server.Url()}) {
        SCOPED_TRACE(base);
        const ProcessResult checked = Check(base, key_.publicKeyFile());
        EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("release 20261221031500, 3 files, 300011 bytes; every file as "
                                   "the index gives it\n"),
                  std::string::npos)
            << checked.out;
        EXPECT_EQ(checked.out.find("problem:"), std::string::npos) << checked.out;
    }
    // The folder is fetched through its file: URL, as an updater given that base would.
    EXPECT_NE(Check(File("release"), key_.publicKeyFile()).out.find("file://" + Release("")),
              std::string::npos);
    // Every file was asked of the server, by its URL.
    const std::vector<std::string> requests = server.Requests();
    // The requests include the index and its signature as well as the files. Paths are asked for
    // in escaped form: the three UTF-8 bytes of 业 as %E4%B8%9A and the space as %20. The empty
    // file is requested too, although its length alone would settle its digest.
    for (const char* target : {"/update_index", "/update_index.minisig", "/Ostrivan.exe",
                               "/lang/%E4%B8%9A/a%20b.dat", "/empty.txt"}) {
        EXPECT_NE(std::find(requests.begin(), requests.end(), target), requests.end()) << target;
    }
}

// The check names the channel and the share of a release, and warns of one halted.
TEST_F(VltoManifestCheckTest, TheChannelAndTheRolloutAreInTheSummaryAndAHaltIsWarnedOf) {
    // The header holds the rollout twice, as the text that goes into the index and as the number.
    // Whoever sets one has to set the other to match, as is done here and again for 0 below.
    update::IndexHeader header;
    header.channel = "beta";
    header.rollout = "500";
    header.rolloutBasisPoints = 500;
    key_.SignRelease(Release(""), 20261221031500, header);
    ProcessResult checked = Check(File("release"), key_.publicKeyFile());
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("release 20261221031500 on channel beta, rolled out to 500 of "
                               "10000 basis points, 3 files, "),
              std::string::npos)
        << checked.out;
    EXPECT_EQ(checked.out.find("warning:"), std::string::npos) << checked.out;

    // A halted rollout is a state a vendor may choose, so the release still passes with exit code
    // 0, and the summary carries a warning instead of a problem.
    header.rollout = "0";
    header.rolloutBasisPoints = 0;
    key_.SignRelease(Release(""), 20261221031501, header);
    checked = Check(File("release"), key_.publicKeyFile());
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("warning: update_index says rollout 0: no application takes this "
                               "release"),
              std::string::npos)
        << checked.out;
}

// An index that names its base URL passes from its folder and from that URL, and fails,
// naming both URLs, when the URL checked serves it but is not the one it names.
TEST_F(VltoManifestCheckTest, TheBaseTheIndexNamesIsTheUrlChecked) {
    // The server's root is the whole temporary directory, one level above the release, so that the
    // release has a base URL with a folder in it and other URLs on the same server can be formed.
    HttpServer server(File(""));
    const std::string published = server.Url("release/");
    update::IndexHeader header;
    header.base = published;
    key_.SignRelease(Release(""), 20261221031500, header);
    for (const std::string& base : {File("release"), published}) {
        SCOPED_TRACE(base);
        const ProcessResult checked = Check(base, key_.publicKeyFile());
        EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("release 20261221031500 of " + published + ", 3 files"),
                  std::string::npos)
            << checked.out;
    }

    // The index now names a URL where nothing is published. The copy served at the checked URL is
    // complete and properly signed, so the mismatch of the two URLs is all that can fail.
    header.base = server.Url("elsewhere/");
    key_.SignRelease(Release(""), 20261221031500, header);
    const ProcessResult checked = Check(published, key_.publicKeyFile());
    EXPECT_EQ(checked.exitCode, 1) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("problem: update_index belongs to a release published at another "
                               "base URL: it names " +
                               header.base + ", checked at " + published + "\n"),
              std::string::npos)
        << checked.out;
    // Checked from its folder the release passes with the same index: a folder is where a vendor
    // prepares a release, not a URL it could be compared with.
    EXPECT_EQ(Check(File("release"), key_.publicKeyFile()).exitCode, 0);
}

// A version 2 index with forms: the forms are neither entries of a manifest written from
// it nor files the check misses or flags.
TEST_F(VltoManifestCheckTest, AReleaseWithFormsIsCheckedAndListedByItsFilesAlone) {
    // Old and new file are equally long and differ in the last 1000 bytes. The new file is one
    // byte repeated 300000 times, which compresses to next to nothing, and although a patch is
    // asked for as well, the summary below counts a single form, the compressed one.
    WriteFile(File("old/lang/业/a b.dat"), std::string(299000, 'd') + std::string(1000, 'o'));
    const ProcessResult written =
        Tool({"index", "--sequence", "20261221031500", "--patch-from", File("old"), "--compress",
              "--out", Release("update_index"), File("release")});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    ASSERT_NE(ReadFile(Release("update_index")).find("\nzstd "), std::string::npos);
    // Signs the index the tool has just written. SignRelease would write an index of its own here,
    // and the forms would be lost from it.
    key_.Sign(Release("update_index"));
    const ProcessResult checked = Check(File("release"), key_.publicKeyFile());
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("3 files, 300011 bytes, 1 form; every file and form as the index "
                               "gives it\n"),
              std::string::npos)
        << checked.out;

    // The manifest made from this index lists the three files; a path from the form's line must
    // not turn up among its entries.
    ASSERT_EQ(Tool({"write", "--base", kBase, "--out", File("m"), "--from-index",
                    Release("update_index")})
                  .exitCode,
              0);
    const ProcessResult read = Tool({"read", File("m")});
    EXPECT_EQ(read.out, kBase + "\nOstrivan.exe\nempty.txt\nlang\\业\\a b.dat\n");
}

// A form is checked as a file is, by its own length and digest, and a compressed form
// also by what it decodes to: one that is genuine as a form but decodes to other bytes
// is a problem as much as a patch cut short or missing.
TEST_F(VltoManifestCheckTest, EachFormIsCheckedByItsBytesAndACompressedFormByItsFile) {
    // Random bytes, then text: a file that both a patch and compression shrink.
    std::string content;
    // The generator starts from a fixed number, so the bytes are the same in every run. The
    // unsigned arithmetic wraps at 32 bits by definition, and the top byte of each state is used.
    std::uint32_t state = 7;
    for (int i = 0; i < 64 * 1024; ++i) {
        state = state * 1664525u + 1013904223u;
        content += static_cast<char>(state >> 24);
    }
    // The random part of 65536 bytes cannot be compressed, so a patch, which can copy it from the
    // old file, is worth having beside the compressed form. The repetitive lines are what makes
    // the compressed form smaller than the file. Without either part one of the two forms might
    // not be made, and formPath would find no line for it.
    for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i % 97) + "\n";
    WriteFile(File("old/lang/业/a b.dat"), content);
    // Seven bytes are replaced by seven, so the length stays the same and old and new file differ
    // in one small place.
    content.replace(1000, 7, "changed");
    WriteFile(Release("lang/业/a b.dat"), content);
    ASSERT_EQ(Tool({"index", "--sequence", "20261221031500", "--patch-from", File("old"),
                    "--compress", "--out", Release("update_index"), File("release")})
                  .exitCode,
              0);
    std::string index = ReadFile(Release("update_index"));
    // The path is the rest of the line after the form's other fields.
    const auto formPath = [&](const std::string& kind, int fields) {
        // The line end before the kind ties the match to the start of a line. The position then
        // moves from one space to the next: three for "zstd length digest path", four for a patch,
        // which has one field more. Counting from the front is necessary because a path may itself
        // contain spaces.
        std::size_t at = index.find("\n" + kind + " ");
        EXPECT_NE(at, std::string::npos) << index;
        const std::size_t end = index.find('\n', at + 1);
        for (int field = 0; field < fields; ++field) at = index.find(' ', at + 1);
        return index.substr(at + 1, end - at - 1);
    };
    const std::string compressed = formPath("zstd", 3);
    const std::string patch = formPath("patch", 4);
    // The compressed form swapped for a frame of other bytes, listed with its own length
    // and digest.
    WriteFile(File("other"), std::string(content.size(), 'x'));
    // The replacement is a valid frame that decodes to as many bytes as the real file has, all of
    // them 'x'. Neither a decoding error nor the length can give it away, only the digest of the
    // result.
    ASSERT_EQ(RunProcess({"zstd", "-q", "-f", File("other"), "-o", Release(compressed)}).exitCode, 0);
    const std::string frame = ReadFile(Release(compressed));
    const std::size_t at = index.find(" " + compressed + "\n");
    // Searches backwards from the path to the start of its line and steps over the five characters
    // of "zstd ". What lies between there and the space before the path is the old length and
    // digest, which the next statement exchanges for those of the new frame.
    const std::size_t lengthStart = index.rfind("zstd ", at) + 5;
    index.replace(lengthStart, at - lengthStart,
                  std::to_string(frame.size()) + " " + update::HexDigest(update::Sha256Of(frame)));
    WriteFile(Release("update_index"), index);
    // The index has to be signed after the edit. With a signature that no longer fits, the check
    // would stop at the index and never reach the forms.
    key_.Sign(Release("update_index"));
    // The patch cut after signing.
    const std::string patchBytes = ReadFile(Release(patch));
    // Losing a single byte is enough to be reported by length. The index and its signature are not
    // touched, so this stands for damage after publication.
    WriteFile(Release(patch), patchBytes.substr(0, patchBytes.size() - 1));

    const ProcessResult checked = Check(File("release"), key_.publicKeyFile());
    EXPECT_EQ(checked.exitCode, 1) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("problem: " + compressed +
                               " (the compressed form of lang/业/a b.dat): decodes to bytes that "
                               "are not the file the index gives\n"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("problem: " + patch + " (a patch of lang/业/a b.dat): is " +
                               std::to_string(patchBytes.size() - 1) + " bytes long; the index gives " +
                               std::to_string(patchBytes.size()) + "\n"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find(", 2 forms; 2 problems\n"), std::string::npos) << checked.out;
}

TEST_F(VltoManifestCheckTest, EveryProblemIsOneLineAndTheCheckFails) {
    // Changed, cut short, removed and added after signing: each named on its own line.
    WriteFile(Release("Ostrivan.exe"), "the PROGRAM");
    WriteFile(Release("lang/业/a b.dat"), std::string(1000, 'd'));
    fs::remove(Release("empty.txt"));
    WriteFile(Release("lang/new.dat"), "added later");
    // A signature in the folder is not listed in an index and must not be reported as a stray
    // file, so the count below stays at four.
    WriteFile(Release("lang/new.dat.minisig"), "a signature, which no index lists");
    const ProcessResult checked = Check(File("release"), key_.publicKeyFile());
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_NE(checked.out.find("problem: Ostrivan.exe: has SHA-256 "), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("problem: lang/业/a b.dat: is 1000 bytes long; the index gives 300000"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("problem: empty.txt: the download failed"), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("problem: lang/new.dat: in the folder, but update_index does not "
                               "list it"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("; 4 problems\n"), std::string::npos) << checked.out;
    // A server is not walked: only what the index lists is asked of it.
    HttpServer server(Release(""));
    const ProcessResult served = Check(server.Url(), key_.publicKeyFile());
    EXPECT_EQ(served.exitCode, 1);
    EXPECT_EQ(served.out.find("lang/new.dat"), std::string::npos) << served.out;
    // The same release has three problems when served: the changed, the shortened and the removed
    // file. The added one can be found only by walking the folder.
    EXPECT_NE(served.out.find("; 3 problems\n"), std::string::npos) << served.out;
}

TEST_F(VltoManifestCheckTest, AnIndexTheUpdaterWouldNotTrustStopsTheCheck) {
    // The second key lives in a directory of its own, so it is a complete and valid key that
    // simply did not sign this release.
    TempDirectory other("vlto-other-key");
    const SigningKey otherKey(other.path());
    struct Fault {
        std::string base;
        fs::path key;
        const char* says;
    };
    WriteFile(File("no_index/a.txt"), "a");
    // The rows follow the order in which a check can fail: the base or the key is not usable, the
    // index cannot be fetched, or its signature does not verify. A secret key file in place of the
    // public one must be recognised as the wrong kind.
    const Fault faults[] = {
        {File("release"), otherKey.publicKeyFile(), "does not verify"},
        {File("release"), key_.secretKeyFile(), "not a minisign public key"},
        {File("no_index"), key_.publicKeyFile(), "update_index cannot be downloaded"},
        {"http://127.0.0.1:8080/release", key_.publicKeyFile(), "must end with '/'"},
        {"ftp://127.0.0.1/release/", key_.publicKeyFile(), "http:// or https://"},
        {File("no_such_folder"), key_.publicKeyFile(), "is neither a folder nor a base URL"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.base + " " + fault.key.string());
        const ProcessResult checked = Check(fault.base, fault.key);
        EXPECT_EQ(checked.exitCode, 1);
        EXPECT_NE(checked.out.find("problem: "), std::string::npos) << checked.out;
        EXPECT_NE(checked.out.find(fault.says), std::string::npos) << checked.out;
        // Exactly one problem is counted, which shows that the check stops there. Going on to the
        // files would mean judging them by an index that has not been verified.
        EXPECT_NE(checked.out.find(": 1 problem\n"), std::string::npos) << checked.out;
    }
    // The key and the base are both required, and leaving out either is bad usage, not a problem
    // of the release.
    EXPECT_EQ(Tool({"check", File("release")}).exitCode, 2);
    EXPECT_EQ(Tool({"check", "--key", key_.publicKeyFile().string()}).exitCode, 2);
}

// --- Roots --------------------------------------------------------------------------

class VltoManifestRootTest : public VltoManifestTest {
public:
    // Public, because the table of RootCheck cases reaches these members through a reference to
    // the fixture, and a protected base member could not be used that way from the test's class. A
    // name stands for one key throughout a test, so Key("r1") gives the same key whether its file
    // or its key line is asked for.
    Vendor vendor_{directory_.path() / "vendor"};
    std::string Pub(const std::string& name) { return vendor_.Key(name).publicKeyFile().string(); }
};

TEST_F(VltoManifestRootTest, WritesTheRootTheUpdaterReads) {
    // A key may be given as its file or as its key line.
    const ProcessResult made =
        Tool({"root", "--version", "7", "--expires", "20280229120000", "--threshold", "2", "--key",
              Pub("r1"), "--key", vendor_.Key("r2").PublicKeyLine(), "--release-threshold", "1",
              "--release-key", Pub("rel"), "--floor", "20261221031500", "--out", File("root")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The text is compared in full, since a root is signed and its exact bytes count. The keys
    // appear in the order given, the file and the key line end up in the same form, and the expiry
    // is a leap day, valid because 2028 is a leap year.
    EXPECT_EQ(ReadFile(File("root")),
              "vlto-root 1\nversion 7\nexpires 20280229120000\nthreshold 2\nkey " +
                  vendor_.Key("r1").PublicKeyLine() + "\nkey " + vendor_.Key("r2").PublicKeyLine() +
                  "\nrelease-threshold 1\nrelease-key " + vendor_.Key("rel").PublicKeyLine() +
                  "\nfloor 20261221031500\n");
}

TEST_F(VltoManifestRootTest, RefusesARootTheUpdaterWouldRefuseAndWritesNothing) {
    // These options are good in themselves, so the rest of each row decides its outcome. The
    // expiry is not among them, and rows without one are not refused for that.
    const std::vector<std::string> base = {"root", "--version", "2", "--out", File("root")};
    // Exit code 1 marks a root that breaks a rule, 2 an argument that is absent or malformed, such
    // as 30 February. The threshold 4294967297 is 2 to the 32nd plus 1: cut to 32 bits it would
    // become 1 and pass with the one key given, so it has to be refused before it is narrowed.
    const struct {
        const char* name;
        std::vector<std::string> options;
        int exitCode;
    } rows[] = {
        {"threshold above the keys", {"--threshold", "2", "--key", Pub("r1"), "--release-threshold", "1", "--release-key", Pub("rel")}, 1},
        {"release threshold above its keys", {"--threshold", "1", "--key", Pub("r1"), "--release-threshold", "2", "--release-key", Pub("rel")}, 1},
        {"one key twice", {"--threshold", "1", "--key", Pub("r1"), "--key", Pub("r1"), "--release-threshold", "1", "--release-key", Pub("rel")}, 1},
        {"five release keys", {"--threshold", "1", "--key", Pub("r1"), "--release-threshold", "1", "--release-key", Pub("a"), "--release-key", Pub("b"), "--release-key", Pub("c"), "--release-key", Pub("d"), "--release-key", Pub("e")}, 1},
        {"no release key", {"--threshold", "1", "--key", Pub("r1"), "--release-threshold", "1"}, 1},
        {"a secret key file", {"--threshold", "1", "--key", vendor_.Key("r1").secretKeyFile().string(), "--release-threshold", "1", "--release-key", Pub("rel")}, 1},
        {"expiry not a time", {"--expires", "20270230000000", "--threshold", "1", "--key", Pub("r1"), "--release-threshold", "1", "--release-key", Pub("rel")}, 2},
        {"no threshold", {"--key", Pub("r1"), "--release-threshold", "1", "--release-key", Pub("rel")}, 2},
        {"threshold beyond 32 bits", {"--threshold", "4294967297", "--key", Pub("r1"), "--release-threshold", "1", "--release-key", Pub("rel")}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = base;
        arguments.insert(arguments.end(), row.options.begin(), row.options.end());
        const ProcessResult made = Tool(arguments);
        EXPECT_EQ(made.exitCode, row.exitCode) << made.err;
        // Nothing may be written in any row, and since no row succeeds the file never needs
        // removing between them.
        EXPECT_FALSE(fs::exists(File("root")));
    }
}

// A release folder with its roots, checked from what the applications trust.
class VltoManifestRootCheckTest : public VltoManifestRootTest {
protected:
    void SetUp() override {
        VltoManifestRootTest::SetUp();
        WriteFile(Release("a.txt"), "a");
    }

public:
    std::string Release(const std::string& name) const { return File("release/" + name); }
    // Root 1 as the tests below publish it: one root key, and two release keys that must both
    // sign. Applications start from the key k0, which is not part of this root, so the step from
    // k0 to root 1 is a real change of keys.
    RootPlan First(std::optional<std::string> expires = std::nullopt) {
        RootPlan plan;
        plan.version = 1;
        plan.threshold = 1;
        plan.keys = {"r1"};
        plan.releaseThreshold = 2;
        plan.releaseKeys = {"rel1", "rel2"};
        plan.expires = expires;
        return plan;
    }
    // The trusted argument is a public key file, the starting point that the messages call root 0.
    // The check then takes the roots from the release folder on its own.
    ProcessResult CheckFrom(const std::string& trusted) {
        return Tool({"check", "--key", trusted, File("release")});
    }
};

// Adds whole days of 86400 seconds to the clock before converting, because a stamp is a row of
// calendar fields and cannot be added to: 400 days are 34560000 seconds.
std::string StampInDays(int days) {
    return std::to_string(update::UtcStampFromUnixSeconds(
        static_cast<std::uint64_t>(std::time(nullptr)) + static_cast<std::uint64_t>(days) * 86400));
}

TEST_F(VltoManifestRootCheckTest, WalksTheRootsAndCountsTheIndexSignatures) {
    // The root needs the old trust and its own: k0 vouches for it to applications that know
    // nothing else, and r1 is the key it names itself. The expiry is 400 days off, far enough that
    // no warning may appear.
    vendor_.PublishRoot(Release(""), First(StampInDays(400)), {"k0", "r1"});
    // The signatures are given in the opposite order to the keys in the root, so the count must
    // not depend on their order.
    vendor_.SignRelease(Release(""), 5, {"rel2", "rel1"});
    const ProcessResult checked = CheckFrom(Pub("k0"));
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find(": root 1 (1 root taken), signed by 2 release keys, release 5, 1 files"),
              std::string::npos) << checked.out;
    EXPECT_EQ(checked.out.find("warning:"), std::string::npos) << checked.out;
    // The roots are not files of the release.
    EXPECT_EQ(ReadFile(Release("update_index")).find("update_roots"), std::string::npos);

    // From root 1 itself, as an application that has taken it: nothing to take.
    const ProcessResult fromRoot =
        Tool({"check", "--root", Release("update_roots/1"), File("release")});
    EXPECT_EQ(fromRoot.exitCode, 0) << fromRoot.out;
    EXPECT_NE(fromRoot.out.find(": root 1 (0 roots taken)"), std::string::npos) << fromRoot.out;
}

// Each row publishes a release with one defect and states what the check must say. The publishing
// step is a function taking the fixture, because it can run only after the previous row's roots
// have been cleared away.
TEST_F(VltoManifestRootCheckTest, NamesWhatAnApplicationWouldRefuseOrSoonRefuse) {
    const struct {
        const char* name;
        std::function<void(VltoManifestRootCheckTest&)> publish;
        int exitCode;
        const char* says;
    } rows[] = {
        {"one release key of two",
         [](VltoManifestRootCheckTest& t) {
             t.vendor_.PublishRoot(t.Release(""), t.First(), {"k0", "r1"});
             // rel1 signs twice and rel2 not at all. Signatures are counted by key, so two from
             // the same key are one towards the threshold of 2.
             t.vendor_.SignRelease(t.Release(""), 5, {"rel1", "rel1"});
         },
         1, "judged under root 1, which needs 2 of its 2 release keys"},
        {"a root the old key did not sign",
         [](VltoManifestRootCheckTest& t) {
             t.vendor_.PublishRoot(t.Release(""), t.First(), {"r1"});
             // The index is signed by k0, which is what an application left on root 0 goes by. The
             // index is thus in order and the root that cannot be taken is the problem reported.
             t.vendor_.SignRelease(t.Release(""), 5, {"k0"});
         },
         1, "problem: update_roots/1: signed by 0 of root 0's keys; 1 needed; applications stay on root 0"},
        {"a root expiring within two weeks",
         [](VltoManifestRootCheckTest& t) {
             // An approaching expiry leaves the exit code at 0, as the release still works today;
             // once the date has passed, as in the next row, the same situation is a problem with
             // exit code 1.
             t.vendor_.PublishRoot(t.Release(""), t.First(StampInDays(5)), {"k0", "r1"});
             t.vendor_.SignRelease(t.Release(""), 5, {"rel1", "rel2"});
         },
         0, "warning: root 1 expires at "},
        {"an expired root",
         [](VltoManifestRootCheckTest& t) {
             t.vendor_.PublishRoot(t.Release(""), t.First("20200101000000"), {"k0", "r1"});
             t.vendor_.SignRelease(t.Release(""), 5, {"rel1", "rel2"});
         },
         1, "problem: root 1 expired at 2020-01-01 00:00:00 UTC"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the root of the previous row. The index and its signatures need no clearing
        // because every row signs the release again.
        fs::remove_all(Release("update_roots"));
        row.publish(*this);
        const ProcessResult checked = CheckFrom(Pub("k0"));
        EXPECT_EQ(checked.exitCode, row.exitCode) << checked.out;
        EXPECT_NE(checked.out.find(row.says), std::string::npos) << checked.out;
    }
}

// The vendor's signing step: the roots copied beside the index, the index signed by each
// release key, the signatures end to end, and the result what an application accepts.
TEST_F(VltoManifestRootCheckTest, DevSignSignsWithEachKeyAndCarriesTheRoots) {
    const fs::path roots = File("roots");
    fs::create_directories(roots);
    // The root is made in a separate folder and then copied into a flat one, so the release folder
    // has no update_roots until the signing step puts it there.
    vendor_.PublishRoot(File("vendor-out"), First(), {"k0", "r1"});
    for (const char* name : {"1", "1.minisig"})
        fs::copy_file(File("vendor-out/update_roots/") + name, roots / name);
    // A vendor's folder may hold other things than roots. This one must stay behind, or it would
    // be published with the release.
    WriteFile(roots / "notes.txt", "not a root");
    // The trailing underscore is needed because signed is a keyword. The script gets the release
    // folder, any number of secret key files and the folder of roots.
    const ProcessResult signed_ = RunProcess(
        {VLTO_SOURCE_DIR "/dev", "sign", File("release"),
         vendor_.Key("rel1").secretKeyFile().string(), vendor_.Key("rel2").secretKeyFile().string(),
         "--roots", roots.string()});
    ASSERT_EQ(signed_.exitCode, 0) << signed_.out << signed_.err;
    EXPECT_TRUE(fs::exists(Release("update_roots/1.minisig")));
    EXPECT_FALSE(fs::exists(Release("update_roots/notes.txt")));
    // Starting from k0 proves the whole result at once: the copied root is accepted, and both
    // signatures, joined into one file, are counted against its threshold of 2.
    const ProcessResult checked = CheckFrom(Pub("k0"));
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
    EXPECT_NE(checked.out.find(": root 1 (1 root taken), signed by 2 release keys, "),
              std::string::npos) << checked.out;
}

// The index's own times: --valid-for writes them from the time now, and the check names an
// index that has expired and warns of one that soon will.
TEST_F(VltoManifestRootCheckTest, IndexTimesAreWrittenAndJudged) {
    // Taken before and after the command so that validFrom can be held between them without
    // knowing the exact second the tool read the clock.
    const std::uint64_t before = update::UtcStampFromUnixSeconds(static_cast<std::uint64_t>(std::time(nullptr)));
    ASSERT_EQ(Tool({"index", "--sequence", "5", "--valid-for", "30", "--out", Release("update_index"),
                    File("release")}).exitCode, 0);
    const std::uint64_t after = update::UtcStampFromUnixSeconds(static_cast<std::uint64_t>(std::time(nullptr)));
    update::ReleaseIndex index;
    ASSERT_TRUE(index.Parse(ReadFile(Release("update_index"))));
    EXPECT_EQ(index.version(), 3);
    EXPECT_GE(index.header().validFrom, before);
    EXPECT_LE(index.header().validFrom, after);
    // The two stamps are turned back into seconds before subtracting. Their digits are calendar
    // fields, so a direct difference would not be a length of time; here it must be 30 days, that
    // is 2592000 seconds.
    EXPECT_EQ(update::UnixSecondsFromUtcStamp(index.header().validUntil) -
                  update::UnixSecondsFromUtcStamp(index.header().validFrom),
              30u * 86400);
    // 0 and 36501 lie just outside the days accepted, the other two are not plain numbers; all
    // four are bad usage.
    for (const char* days : {"0", "36501", "x", "-1"}) {
        EXPECT_EQ(Tool({"index", "--valid-for", days, "--out", File("other_index"), File("release")})
                      .exitCode, 2) << days;
    }

    // Signs the release with a validity given in days from now, where negative days lie in the
    // past, and checks it. The sum is formed in signed arithmetic and made unsigned only once it
    // is a time again. No roots are published in this test, so the index signed by k0 is judged by
    // that key directly.
    const auto signedFor = [&](std::int64_t fromDays, std::int64_t untilDays) {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        update::IndexHeader header;
        header.validFrom = update::UtcStampFromUnixSeconds(static_cast<std::uint64_t>(now + fromDays * 86400));
        header.validUntil = update::UtcStampFromUnixSeconds(static_cast<std::uint64_t>(now + untilDays * 86400));
        // The header carries the validity as text besides the two numbers, and the text has to be
        // built from the same stamps so that the two agree.
        header.valid = std::to_string(header.validFrom) + " " + std::to_string(header.validUntil);
        vendor_.SignRelease(Release(""), 5, {"k0"}, header);
        return CheckFrom(Pub("k0"));
    };
    ProcessResult checked = signedFor(-1, 30);
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
    EXPECT_EQ(checked.out.find("warning:"), std::string::npos) << checked.out;
    // Seven days left bring a warning and thirty do not, but both releases pass: a warning is a
    // reminder to sign again, not a refusal.
    checked = signedFor(-1, 7);
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
    EXPECT_NE(checked.out.find("warning: update_index expires at "), std::string::npos) << checked.out;
    checked = signedFor(-30, -1);
    EXPECT_EQ(checked.exitCode, 1) << checked.out;
    EXPECT_NE(checked.out.find("problem: update_index expired at "), std::string::npos) << checked.out;
    // An index whose time has not yet come is refused just like an expired one, so a release
    // signed ahead cannot be checked as good before its first day.
    checked = signedFor(2, 30);
    EXPECT_EQ(checked.exitCode, 1) << checked.out;
    EXPECT_NE(checked.out.find("problem: update_index is valid only from "), std::string::npos)
        << checked.out;
}

}  // namespace
}  // namespace vlto::test
