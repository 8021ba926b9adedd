// The writer of release indexes over real folders: what it lists, what it leaves out, in
// which order, and the names it cannot list.

#include "release_index_writer.hpp"

#include "support/temp_directory.hpp"
#include "update/release_index.hpp"
#include "update/sha256.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vlto::manifest {
namespace {

namespace fs = boost::filesystem;
using test::WriteFile;

// The paths of an index text's file lines, in their order.
std::vector<std::string> ListedPaths(const std::string& text) {
    std::vector<std::string> paths;
    // Skips the two header lines, version and sequence: the inner find gives the first newline,
    // the outer one the second, and file lines begin just after it.
    std::size_t start = text.find('\n', text.find('\n') + 1) + 1;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        // A file line is the length, a space, 64 hash characters, a space, then the path. For "4
        // <hash> z" the first space is at 1, so the path starts at 1 + 1 + 64 + 1 = 67. Searching
        // for the first space only keeps spaces inside a path intact.
        paths.push_back(line.substr(line.find(' ') + 1 + 64 + 1));
        // Relies on each line, the last included, ending in a newline: without one, end would be
        // npos, end + 1 would wrap to 0 and the loop would start over.
        start = end + 1;
    }
    return paths;
}

class ReleaseIndexWriterTest : public ::testing::Test {
protected:
    fs::path In(const std::string& relative) const { return directory_.path() / relative; }
    test::TempDirectory directory_{"vlto-index-writer"};
};

TEST_F(ReleaseIndexWriterTest, ListsRegularFilesInByteOrderAndLeavesOutSignaturesAndLinks) {
    // Given out of order on purpose. The binary content passes its length, since a plain literal
    // would stop at the leading NUL and give an empty file.
    const std::vector<std::pair<std::string, std::string>> files{
        {"z", "last"},
        {"B", ""},
        {"a-b", "dash"},
        {"a/x", "in a directory"},
        {"a/deep/er/file.bin", std::string("\0\x01\xFF", 3)},
        {"caf\xC3\xA9.txt", "non-ASCII"},
        {"a/update_index", "an ordinary file, being below the top"},
        {"sp ace/n a m e", "spaces"},
    };
    for (const auto& [path, bytes] : files) WriteFile(In(path), bytes);
    // An index and its signature at the top of the folder are left out, while a/update_index above
    // is listed: the name is special only at the top. Other .minisig files are left out at any
    // depth.
    WriteFile(In("update_index"), "vlto-release-index 1\nan older index\n");
    WriteFile(In("update_index.minisig"), "its signature");
    WriteFile(In("z.minisig"), "signature");
    WriteFile(In("a/deep/er/file.bin.minisig"), "signature");
    // Links to a file, to a directory and to nothing. Were the directory link followed, the files
    // under a would turn up again as link_to_directory/x and so on.
    fs::create_symlink("z", In("link_to_file"));
    fs::create_directory_symlink("a", In("link_to_directory"));
    fs::create_symlink("nowhere", In("dangling"));

    const std::string text = ReleaseIndexText(directory_.path(), 20261221031500u);
    // 45 is the length of both header lines with their newlines: 21 + 24.
    EXPECT_EQ(text.substr(0, 45), "vlto-release-index 1\nsequence 20261221031500\n");
    // The order compares whole paths as bytes: 'B' (0x42) precedes 'a' (0x61), and "a-b" precedes
    // "a/..." because '-' is 0x2D and '/' is 0x2F. Sorting directory by directory would put the
    // contents of a before a-b.
    EXPECT_EQ(ListedPaths(text),
              (std::vector<std::string>{"B", "a-b", "a/deep/er/file.bin", "a/update_index", "a/x",
                                        "caf\xC3\xA9.txt", "sp ace/n a m e", "z"}));
    // The walk alone, which the release check uses, finds the same paths in the same order.
    EXPECT_EQ(ReleaseFolderPaths(directory_.path()), ListedPaths(text));

    update::ReleaseIndex index;
    ASSERT_TRUE(index.Parse(text)) << text;
    EXPECT_EQ(index.sequence(), 20261221031500u);
    // Together with the lookups below, the equal count shows that nothing extra was listed.
    EXPECT_EQ(index.size(), files.size());
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        const update::IndexedFile* listed = index.Find(path);
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(listed->length, bytes.size());
        EXPECT_EQ(listed->sha256, update::Sha256Of(bytes));
    }
}

TEST_F(ReleaseIndexWriterTest, NamesThatCannotStandInAnIndexAreRefused) {
    // A backslash, a control character, a lead byte (0xC3) without its continuation byte, and the
    // UTF-8 style encoding of the surrogate U+D800, which valid UTF-8 excludes.
    for (const std::string name : {"back\\slash", "tab\there", "bad\xC3(utf8", "\xED\xA0\x80"}) {
        SCOPED_TRACE(name);
        // A fresh folder for each name, so that an exception can come only from the name under
        // test.
        test::TempDirectory folder("vlto-index-writer");
        // One good file beside the bad one: the writer must refuse the whole folder, not skip the
        // bad name and list the rest.
        WriteFile(folder.path() / "fine.txt", "x");
        WriteFile(folder.path() / "sub" / name, "x");
        try {
            ReleaseIndexText(folder.path(), 1);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
}

TEST_F(ReleaseIndexWriterTest, FolderWithoutFilesOrNoFolderIsRefused) {
    WriteFile(In("only.minisig"), "signature");
    fs::create_directories(In("empty/directory"));
    // Holds a signature and empty directories only, so there is nothing to list. The two cases
    // below are a path that does not exist and one that is a file.
    EXPECT_THROW(ReleaseIndexText(directory_.path(), 1), std::runtime_error);
    EXPECT_THROW(ReleaseIndexText(In("missing"), 1), std::runtime_error);
    EXPECT_THROW(ReleaseIndexText(In("only.minisig"), 1), std::runtime_error);
}

// The forms folder is the tool's own: never listed, and a second run writes over it.
// No form is made from or for a file above the updater's decoding bound.
TEST_F(ReleaseIndexWriterTest, FormsStayInTheirFolderAndWithinTheDecoderBound) {
    test::TempDirectory earlier("vlto-index-writer-earlier");
    std::string text;
    // 28890 bytes of nearly equal lines, which compress well. The two versions of small.txt differ
    // only in their last three bytes, so a patch between them is small.
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
    WriteFile(In("new/small.txt"), text + "new");
    WriteFile(earlier.path() / "new" / "small.txt", text + "old");
    WriteFile(In("grew.bin"), text);
    WriteFile(earlier.path() / "grew.bin", "");
    // Growing an empty file by resizing gives it a length one byte above the bound without writing
    // that content out.
    fs::resize_file(earlier.path() / "grew.bin", update::kMaxDecodedFormBytes + 1);
    WriteFile(In("huge.bin"), "");
    fs::resize_file(In("huge.bin"), update::kMaxDecodedFormBytes + 1);
    WriteFile(earlier.path() / "huge.bin", "x");
    WriteFile(In(std::string(kFormsFolder) + "/stale"), "left by an earlier run");

    // The second run meets the forms folder as the first left it. The count of 3 must hold both
    // times, so neither the stale file nor the first run's forms are listed.
    for (int run = 0; run < 2; ++run) {
        const std::string written = ReleaseIndexText(directory_.path(), 1, {{earlier.path()}, true});
        update::ReleaseIndex index;
        ASSERT_TRUE(index.Parse(written)) << written;
        EXPECT_EQ(index.size(), 3u);
        std::size_t position = 0;
        std::size_t first = 0;
        std::size_t count = 0;
        ASSERT_NE(index.Find("huge.bin", position), nullptr);
        // Sets first and count to the run of forms that belongs to the file at position; FormAt
        // and FormPathAt then take indexes from first up to first + count - 1.
        index.FormsOf(position, first, count);
        EXPECT_EQ(count, 0u);
        ASSERT_NE(index.Find("grew.bin", position), nullptr);
        index.FormsOf(position, first, count);
        ASSERT_EQ(count, 1u);  // compressed; the earlier file is above the bound
        EXPECT_EQ(index.FormAt(first).kind, update::IndexedForm::Kind::kCompressed);
        ASSERT_NE(index.Find("new/small.txt", position), nullptr);
        index.FormsOf(position, first, count);
        ASSERT_EQ(count, 2u);
        // The compressed form comes before the patch, so the patch is the second of the two.
        EXPECT_EQ(index.FormAt(first + 1).kind, update::IndexedForm::Kind::kPatch);
        // sizeof counts the array's closing NUL, which makes room for the slash: 12 characters + 1
        // = 13, the length of "update_forms/".
        EXPECT_EQ(index.FormPathAt(first).substr(0, sizeof kFormsFolder), "update_forms/");
    }
}

// The index marks each file its owner may run, whatever its name says, and takes the
// version that carries the mark only for a folder that has such a file.
TEST_F(ReleaseIndexWriterTest, MarksTheFilesItsOwnerMayRunAndNoOthers) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
    // Only the owner's execute bit counts: 0645 lets others run the file but gives its owner just
    // read and write, so it stays unmarked, as does an .exe name with mode 0644.
    const struct {
        const char* path;
        fs::perms mode;
        bool marked;
    } files[] = {
        {"bin/run", fs::perms(0755), true},
        {"bin/owner-only", fs::perms(0700), true},
        {"bin/others-only", fs::perms(0645), false},
        {"lib/app.exe", fs::perms(0644), false},
        {"readme.txt", fs::perms(0644), false},
    };
    test::TempDirectory earlier("vlto-index-writer-earlier");
    for (const auto& file : files) {
        // Appending the path makes each file differ from its earlier version, with most of the
        // content shared.
        WriteFile(In(file.path), text + file.path);
        WriteFile(earlier.path() / file.path, text);
    }
    // Must run before the modes are set below: no file is executable yet, so the index keeps
    // version 1.
    const std::string plain = ReleaseIndexText(directory_.path(), 1);
    EXPECT_EQ(plain.substr(0, plain.find('\n')), "vlto-release-index 1");

    for (const auto& file : files) fs::permissions(In(file.path), file.mode);
    // The mark and version 3 must come out the same whether or not forms are listed too; with
    // forms, each file has a compressed one and a patch.
    for (const bool withForms : {false, true}) {
        const std::string written =
            withForms ? ReleaseIndexText(directory_.path(), 1, {{earlier.path()}, true})
                      : ReleaseIndexText(directory_.path(), 1);
        update::ReleaseIndex index;
        ASSERT_TRUE(index.Parse(written)) << written;
        EXPECT_EQ(index.version(), 3);
        for (const auto& file : files) {
            std::size_t position = 0;
            ASSERT_NE(index.Find(file.path, position), nullptr) << file.path;
            EXPECT_EQ(index.ExecutableAt(position), file.marked) << file.path << " forms " << withForms;
            std::size_t first = 0;
            std::size_t count = 0;
            index.FormsOf(position, first, count);
            EXPECT_EQ(count, withForms ? 2u : 0u) << file.path;
        }
    }
}

TEST(SequenceTest, UtcTimeAsDecimalDigits) {
    // The digits read as year, month, day, hour, minute, second, so later times give larger
    // numbers. Even the smallest value needs more than 32 bits.
    EXPECT_EQ(SequenceFromUnixTime(0), 19700101000000u);
    EXPECT_EQ(SequenceFromUnixTime(59), 19700101000059u);
    EXPECT_EQ(SequenceFromUnixTime(951782400), 20000229000000u);  // a leap day
    EXPECT_EQ(SequenceFromUnixTime(1798256100), 20261226033500u);
    // The last second of 2099 and the one after it, where every field rolls over; both inputs are
    // beyond a signed 32-bit time.
    EXPECT_EQ(SequenceFromUnixTime(4102444799), 20991231235959u);
    EXPECT_EQ(SequenceFromUnixTime(4102444800), 21000101000000u);
    const std::uint64_t now = SequenceFromUtcNow();
    // The clock can only be checked against a range: from the start of 2026 to the last time that
    // fits 14 digits. A machine whose clock is set earlier fails here.
    EXPECT_GE(now, 20260101000000u);
    EXPECT_LT(now, 99991231235959u);
}

}  // namespace
}  // namespace vlto::manifest
