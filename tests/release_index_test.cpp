// The release index parser against a table of texts, each either a valid index or one
// fault in an otherwise valid one.

#include "update/release_index.hpp"
#include "support/named_cases.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace vlto::update {
namespace {

// Builds release index texts from small string helpers, parses them with ReleaseIndex::Parse and
// checks what the parser then answers. Most cases are rows of a table run by a parameterized test:
// the row holds the full text and the expected outcome, and the text is written so that one detail
// decides it. Later tests go beyond accept or refuse and look at lookups, forms, fault reports,
// the size bound and parsing twice into one object. Others run IndexHeaderText, which writes
// header lines, against the same rules. The helpers insert their arguments unchecked, which is how
// malformed fields reach the parser.
const std::string kHeader = "vlto-release-index 1\nsequence 20261221031500\n";
// The parentheses matter: with braces, 64 and 'a' would be taken as two characters, and the digest
// would be 2 bytes long instead of 64.
const std::string kDigestA(64, 'a');
// Its digits vary, so a parser that swapped the two halves of a byte or reversed the order of
// bytes would give another digest. With 64 equal digits either mistake would go unseen.
const std::string kDigestB = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The length is a string and not a number so that a case can pass "012", "+1" or nothing at all.
// The line end is added here, so cases about a missing or different line end spell out their line
// instead. Line("1", kDigestA, "a") is 1 + 1 + 64 + 1 + 1 + 1 = 69 bytes.
std::string Line(const std::string& length, const std::string& digest, const std::string& path) {
    return length + " " + digest + " " + path + "\n";
}

// An index of files named `paths`, in the order given, each 1 byte long.
std::string Listing(const std::vector<std::string>& paths) {
    std::string text = kHeader;
    // Neither sorts nor drops duplicates, since cases such as {"b", "a"} and {"a", "b", "b"} need
    // their fault to reach the parser. Files sharing one digest are no fault, so the same digest
    // serves for each path.
    for (const std::string& path : paths) text += Line("1", kDigestA, path);
    return text;
}

// One row for ReleaseIndexCaseTest. The text is a std::string because some rows hold a NUL byte,
// at which a plain C string would end. A refused row leaves `listed` empty, and the test does not
// read it then.
struct IndexCase {
    const char* name;
    std::string text;
    bool accepted;
    std::string listed;  // for an accepted text: a path it lists
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// IndexCase. It prints the size in place of the text, which may hold control bytes, broken UTF-8
// or a path of the greatest length.
void PrintTo(const IndexCase& value, std::ostream* out) {
    *out << value.name << " (" << value.text.size() << " bytes)";
}

// Carries no state of its own. Three instantiations share it, and their prefixes (Accepted,
// Rejected, Version2) must stay distinct, because GoogleTest tells them apart by prefix.
class ReleaseIndexCaseTest : public ::testing::TestWithParam<IndexCase> {};

// Refusal is all or nothing: many refused texts start with a good header and good file lines, and
// none of that may show afterwards. In DuplicatePath, for example, "a" and the first "b" are fine
// and the sequence is not zero, yet size and sequence must both read 0.
TEST_P(ReleaseIndexCaseTest, ParsesOrRejectsTheWhole) {
    const IndexCase& given = GetParam();
    ReleaseIndex index;
    // An ASSERT, since the checks below depend on which way the parse went and would only add
    // noise after a wrong answer.
    ASSERT_EQ(index.Parse(given.text), given.accepted);
    if (given.accepted) {
        // A row expected to be accepted must therefore name in `listed` a path exactly as its text
        // spells it, byte for byte.
        EXPECT_NE(index.Find(given.listed), nullptr) << given.listed;
        EXPECT_GE(index.size(), 1u);
    } else {
        EXPECT_EQ(index.size(), 0u);
        EXPECT_EQ(index.sequence(), 0u);
    }
}

std::string Repeat(char c, std::size_t count) { return std::string(count, c); }

// These rows sit on the permitted side of a limit. 18446744073709551615 is 2^64 - 1, the largest
// 64-bit value. In MultibyteUtf8 the last path is U+10FFFF, the highest code point, and the three
// paths begin with the bytes 0x63, 0xEF and 0xF4, so they are in ascending order as well. The
// LongestPath row takes its length from kMaxIndexedPathBytes and so moves with the constant.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ReleaseIndexCaseTest,
    ::testing::Values(
        IndexCase{"LengthZero", kHeader + Line("0", kDigestA, "a"), true, "a"},
        IndexCase{"LengthLargestValue", kHeader + Line("18446744073709551615", kDigestA, "a"),
                  true, "a"},
        IndexCase{"SequenceZero", "vlto-release-index 1\nsequence 0\n" + Line("1", kDigestA, "a"),
                  true, "a"},
        IndexCase{"SequenceLargestValue",
                  "vlto-release-index 1\nsequence 18446744073709551615\n" +
                      Line("1", kDigestA, "a"),
                  true, "a"},
        IndexCase{"SpacesInPath", Listing({"a b/c  d.txt"}), true, "a b/c  d.txt"},
        // A space after the digest's separator is the first byte of the path.
        IndexCase{"PathBeginningWithASpace", kHeader + Line("1", kDigestA, " readme.txt"), true,
                  " readme.txt"},
        IndexCase{"DotsThatAreNotDotElements", Listing({"...", ".hidden", "a/..b", "a/b."}), true,
                  "a/..b"},
        IndexCase{"MultibyteUtf8",
                  Listing({"caf\xC3\xA9/\xE4\xB8\x9A/\xF0\x9F\x98\x80.txt", "\xEF\xBF\xBF",
                           "\xF4\x8F\xBF\xBF"}),
                  true, "\xF4\x8F\xBF\xBF"},
        // Byte order, not a directory-aware or locale order: '-' (0x2D) sorts before '/',
        // upper case before lower case, and any non-ASCII byte after all of ASCII.
        IndexCase{"ByteOrder", Listing({"B", "a", "a-b", "a/b", "z", "\xC3\xA9"}), true,
                  "\xC3\xA9"},
        IndexCase{"LongestPath", Listing({Repeat('p', kMaxIndexedPathBytes)}), true,
                  Repeat('p', kMaxIndexedPathBytes)}),
    test::CaseName());

// 18446744073709551616 is 2^64 and would wrap to 0. C0 AF and E0 80 AF are longer spellings of
// '/', F0 8F BF BF of U+FFFF; ED A0 80 is the surrogate U+D800 and F4 90 80 80 is U+110000.
// SignedByteOrder is what a comparison of signed chars would accept, with 0xC3 read as -61, below
// 'z'. Literals are split, as in "a\x01" "b", because the hex escape would otherwise take the b as
// another digit. Two rows here expect acceptance: they stand beside the refused bytes next to
// them.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ReleaseIndexCaseTest,
    ::testing::Values(
        IndexCase{"Empty", "", false, ""},
        IndexCase{"MissingFormatLine", "sequence 1\n" + Line("1", kDigestA, "a"), false, ""},
        IndexCase{"WrongFormatVersion",
                  "vlto-release-index 4\nsequence 1\n" + Line("1", kDigestA, "a"), false, ""},
        IndexCase{"FormatLineWithTrailingSpace",
                  "vlto-release-index 1 \nsequence 1\n" + Line("1", kDigestA, "a"), false, ""},
        IndexCase{"MissingSequenceLine", "vlto-release-index 1\n" + Line("1", kDigestA, "a"),
                  false, ""},
        IndexCase{"SequenceEmpty", "vlto-release-index 1\nsequence \n" + Line("1", kDigestA, "a"),
                  false, ""},
        IndexCase{"SequenceNotANumber",
                  "vlto-release-index 1\nsequence 12x\n" + Line("1", kDigestA, "a"), false, ""},
        IndexCase{"SequenceLeadingZero",
                  "vlto-release-index 1\nsequence 01\n" + Line("1", kDigestA, "a"), false, ""},
        IndexCase{"SequenceTwoSpaces",
                  "vlto-release-index 1\nsequence  1\n" + Line("1", kDigestA, "a"), false, ""},
        IndexCase{"SequenceAboveTheLargestValue",
                  "vlto-release-index 1\nsequence 18446744073709551616\n" +
                      Line("1", kDigestA, "a"),
                  false, ""},
        IndexCase{"SequenceKeywordMisspelt",
                  "vlto-release-index 1\nsequense 1\n" + Line("1", kDigestA, "a"), false, ""},
        IndexCase{"LengthNotDigits", kHeader + Line("1a", kDigestA, "a"), false, ""},
        IndexCase{"LengthWithSign", kHeader + Line("+1", kDigestA, "a"), false, ""},
        IndexCase{"LengthNegative", kHeader + Line("-1", kDigestA, "a"), false, ""},
        IndexCase{"LengthLeadingZero", kHeader + Line("012", kDigestA, "a"), false, ""},
        IndexCase{"LengthTwoZeros", kHeader + Line("00", kDigestA, "a"), false, ""},
        IndexCase{"LengthEmpty", kHeader + Line("", kDigestA, "a"), false, ""},
        IndexCase{"LengthAboveTheLargestValue",
                  kHeader + Line("18446744073709551616", kDigestA, "a"), false, ""},
        IndexCase{"LengthLargest20Digits", kHeader + Line("99999999999999999999", kDigestA, "a"),
                  false, ""},
        IndexCase{"Length21Digits", kHeader + Line("100000000000000000000", kDigestA, "a"), false,
                  ""},
        IndexCase{"Digest63HexDigits", kHeader + Line("1", Repeat('a', 63), "a"), false, ""},
        IndexCase{"Digest65HexDigits", kHeader + Line("1", Repeat('a', 65), "a"), false, ""},
        IndexCase{"DigestUpperCase", kHeader + Line("1", Repeat('A', 64), "a"), false, ""},
        IndexCase{"DigestNotHex", kHeader + Line("1", Repeat('a', 63) + "g", "a"), false, ""},
        IndexCase{"MissingSpaceBeforeDigest", kHeader + "1" + kDigestA + " a\n", false, ""},
        IndexCase{"MissingSpaceBeforePath", kHeader + "1 " + kDigestA + "a\n", false, ""},
        IndexCase{"ExtraSpaceBeforeDigest", kHeader + "1  " + kDigestA + " a\n", false, ""},
        IndexCase{"LeadingSpaceOnFileLine", kHeader + " 1 " + kDigestA + " a\n", false, ""},
        IndexCase{"NoPath", kHeader + "1 " + kDigestA + " \n", false, ""},
        IndexCase{"NothingAfterDigest", kHeader + "1 " + kDigestA + "\n", false, ""},
        IndexCase{"CrLfLineEnds",
                  "vlto-release-index 1\r\nsequence 1\r\n1 " + kDigestA + " a\r\n", false, ""},
        IndexCase{"CrLfOnFormatLineOnly",
                  "vlto-release-index 1\r\nsequence 1\n" + Line("1", kDigestA, "a"), false, ""},
        IndexCase{"CrLfOnFileLineOnly", kHeader + "1 " + kDigestA + " a\r\n", false, ""},
        IndexCase{"DuplicatePath", Listing({"a", "b", "b"}), false, ""},
        IndexCase{"UnsortedPaths", Listing({"b", "a"}), false, ""},
        IndexCase{"DirectoryAwareOrder", Listing({"a/b", "a-b"}), false, ""},
        IndexCase{"SignedByteOrder", Listing({"\xC3\xA9", "z"}), false, ""},
        IndexCase{"NoFile", kHeader, false, ""},
        IndexCase{"LeadingSlash", Listing({"/a"}), false, ""},
        IndexCase{"TrailingSlash", Listing({"a/"}), false, ""},
        IndexCase{"DoubledSlash", Listing({"a//b"}), false, ""},
        IndexCase{"DotDotElement", Listing({"a/../b"}), false, ""},
        IndexCase{"DotDotAlone", Listing({".."}), false, ""},
        IndexCase{"DotElementFirst", Listing({"./a"}), false, ""},
        IndexCase{"DotElementLast", Listing({"a/."}), false, ""},
        IndexCase{"Backslash", Listing({"a\\b"}), false, ""},
        IndexCase{"ControlByte", Listing({"a\x01" "b"}), false, ""},
        // The edges of the control range: 0x1F is the last control byte, 0x20 the first that
        // is not, and 0x7E the last before DEL.
        IndexCase{"LastControlByte", Listing({"a\x1F" "b"}), false, ""},
        IndexCase{"FirstByteAfterTheControls", Listing({"a\x20" "b"}), true, "a b"},
        IndexCase{"LastByteBeforeDelete", Listing({"a~b"}), true, "a~b"},
        IndexCase{"Tab", Listing({"a\tb"}), false, ""},
        IndexCase{"Delete", Listing({"a\x7F" "b"}), false, ""},
        IndexCase{"NulByte", Listing({std::string("a\0b", 3)}), false, ""},
        IndexCase{"LoneContinuationByte", Listing({"a\x80" "b"}), false, ""},
        IndexCase{"OverlongTwoBytes", Listing({"\xC0\xAF"}), false, ""},
        IndexCase{"OverlongThreeBytes", Listing({"\xE0\x80\xAF"}), false, ""},
        IndexCase{"OverlongFourBytes", Listing({"\xF0\x8F\xBF\xBF"}), false, ""},
        IndexCase{"Surrogate", Listing({"\xED\xA0\x80"}), false, ""},
        IndexCase{"AboveU10FFFF", Listing({"\xF4\x90\x80\x80"}), false, ""},
        IndexCase{"LeadByteF5", Listing({"\xF5\x80\x80\x80"}), false, ""},
        IndexCase{"TruncatedAtPathEnd", Listing({"a\xC3"}), false, ""},
        IndexCase{"TruncatedBeforeSlash", Listing({"\xE2\x82/a"}), false, ""},
        IndexCase{"PathTooLong", Listing({Repeat('p', kMaxIndexedPathBytes + 1)}), false, ""},
        IndexCase{"MissingFinalLf", kHeader + "1 " + kDigestA + " a", false, ""},
        IndexCase{"TrailingBytes", Listing({"a"}) + "x", false, ""},
        IndexCase{"EmptyLineAtEnd", Listing({"a"}) + "\n", false, ""},
        IndexCase{"EmptyLineBetweenFiles", kHeader + Line("1", kDigestA, "a") + "\n" +
                                               Line("1", kDigestA, "b"),
                  false, ""},
        IndexCase{"EmptyLineAfterHeader", kHeader + "\n" + Line("1", kDigestA, "a"), false, ""}),
    test::CaseName());

// Differs from kHeader in the format number alone, so a row that passes under one and fails under
// the other shows a rule of the version and nothing else.
const std::string kHeader2 = "vlto-release-index 2\nsequence 20261221031500\n";
// This digest must sort before kDigestD: the rows about patch order rely on C then D being
// ascending and D then C not.
const std::string kDigestC(64, 'c');
const std::string kDigestD(64, 'd');

// A form line is a keyword followed by the same three fields as a file line, but here the length
// and digest are those of the compressed bytes that travel, not of the file they yield.
std::string Compressed(const std::string& length, const std::string& digest,
                       const std::string& path) {
    return "zstd " + Line(length, digest, path);
}
// `source` is the digest of the content the patch starts from, and comes before the length.
// `digest` is that of the patch itself; exchanging the two still gives a line of valid shape, so
// the order of arguments needs care.
std::string Patch(const std::string& source, const std::string& length,
                  const std::string& digest, const std::string& path) {
    return "patch " + source + " " + Line(length, digest, path);
}

// Form lines belong to the file line above them. A file has at most one compressed form, ahead of
// its patches, and the patches rise strictly by source digest: C then D is accepted, while D then
// C and C twice are refused. A form of length 0 is refused although a file of length 0 is not, and
// so is a patch whose source is the file's own digest. Form paths obey the path rules but take no
// part in the order of the files.
INSTANTIATE_TEST_SUITE_P(
    Version2, ReleaseIndexCaseTest,
    ::testing::Values(
        IndexCase{"FilesOnly", kHeader2 + Line("1", kDigestA, "a"), true, "a"},
        IndexCase{"CompressedThenPatches",
                  kHeader2 + Line("9", kDigestA, "a") + Compressed("5", kDigestB, "f/a.zst") +
                      Patch(kDigestC, "3", kDigestB, "f/c/a") +
                      Patch(kDigestD, "3", kDigestB, "f/d/a") + Line("1", kDigestA, "b"),
                  true, "b"},
        IndexCase{"PatchesOnly", kHeader2 + Line("9", kDigestA, "a") +
                                     Patch(kDigestC, "3", kDigestB, "p"),
                  true, "a"},
        IndexCase{"FormInVersion1", kHeader + Line("9", kDigestA, "a") +
                                        Compressed("5", kDigestB, "a.zst"),
                  false, ""},
        IndexCase{"FormBeforeAnyFile",
                  kHeader2 + Compressed("5", kDigestB, "a.zst") + Line("9", kDigestA, "a"),
                  false, ""},
        IndexCase{"TwoCompressedForms", kHeader2 + Line("9", kDigestA, "a") +
                                            Compressed("5", kDigestB, "x") +
                                            Compressed("5", kDigestB, "y"),
                  false, ""},
        IndexCase{"CompressedAfterPatch", kHeader2 + Line("9", kDigestA, "a") +
                                              Patch(kDigestC, "3", kDigestB, "p") +
                                              Compressed("5", kDigestB, "x"),
                  false, ""},
        IndexCase{"PatchSourcesUnsorted", kHeader2 + Line("9", kDigestA, "a") +
                                              Patch(kDigestD, "3", kDigestB, "p") +
                                              Patch(kDigestC, "3", kDigestB, "q"),
                  false, ""},
        IndexCase{"PatchSourceRepeated", kHeader2 + Line("9", kDigestA, "a") +
                                             Patch(kDigestC, "3", kDigestB, "p") +
                                             Patch(kDigestC, "3", kDigestB, "q"),
                  false, ""},
        IndexCase{"PatchFromTheFileItself",
                  kHeader2 + Line("9", kDigestA, "a") + Patch(kDigestA, "3", kDigestB, "p"),
                  false, ""},
        IndexCase{"FormLengthZero",
                  kHeader2 + Line("9", kDigestA, "a") + Compressed("0", kDigestB, "x"), false,
                  ""},
        IndexCase{"FormPathInvalid",
                  kHeader2 + Line("9", kDigestA, "a") + Compressed("5", kDigestB, "x/../y"),
                  false, ""},
        IndexCase{"PatchSourceShort",
                  kHeader2 + Line("9", kDigestA, "a") +
                      Patch(Repeat('c', 63), "3", kDigestB, "p"),
                  false, ""},
        IndexCase{"PatchSourceUpperCase",
                  kHeader2 + Line("9", kDigestA, "a") +
                      Patch(Repeat('C', 64), "3", kDigestB, "p"),
                  false, ""},
        IndexCase{"FormKeywordMisspelt",
                  kHeader2 + Line("9", kDigestA, "a") + "zst 5 " + kDigestB + " x\n", false,
                  ""},
        IndexCase{"FormLineWithoutPath",
                  kHeader2 + Line("9", kDigestA, "a") + "zstd 5 " + kDigestB + "\n", false,
                  ""},
        // The files keep their own order across the form lines between them.
        IndexCase{"FilesUnsortedAcrossForms", kHeader2 + Line("9", kDigestA, "b") +
                                                  Compressed("5", kDigestB, "x") +
                                                  Line("9", kDigestA, "a"),
                  false, ""}),
    test::CaseName());

// Header lines of a version 3 index: the base URL the index names, or why the whole
// index is refused.
struct HeaderCase {
    const char* name;
    std::string text;
    // Leaving this initializer out of a row would make it nullptr, and the row would then quietly
    // expect a refusal.
    const char* base;  // what the parsed index names; nullptr: the text is refused
};
VLTO_PRINTS_ITS_NAME(HeaderCase)

const std::string kHeader3 = "vlto-release-index 3\nsequence 300\n";
// A whole line with its LF, so that it can be put between other lines. The writer's output is
// later compared with it byte for byte.
const std::string kBase = "base https://updates.example.com/app/\n";

class IndexHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// Whether a row expects acceptance is read from `base` being set, so there is no separate flag
// that could contradict it.
TEST_P(IndexHeaderTest, NamesItsBaseOrIsRefusedWhole) {
    const HeaderCase& c = GetParam();
    ReleaseIndex index;
    ASSERT_EQ(index.Parse(c.text), c.base != nullptr);
    if (c.base == nullptr) {
        EXPECT_EQ(index.size(), 0u);
        // The base must be gone even when the fault comes after it. In BaseTwice the first base
        // line is good by itself, and still nothing of it may remain.
        EXPECT_EQ(index.header().base, "");
        return;
    }
    // Every accepted row must be a version 3 text and must list a file named "a", or this check or
    // the lookup below fails whatever its base is.
    EXPECT_EQ(index.version(), 3);
    EXPECT_EQ(index.header().base, c.base);
    EXPECT_NE(index.Find("a"), nullptr);
}

// Header lines stand between the sequence line and the first file line, and a keyword counts only
// in its exact lower-case spelling. The value is one run of ASCII without spaces or backslashes,
// so other characters come percent-encoded: %C3%BC is accepted where the raw bytes C3 BC are
// refused. A file URL is accepted with three slashes, while one that names a server is refused.
// The version 1 and 2 rows keep the same base line and file line, which leaves the format number
// as the cause of the refusal.
INSTANTIATE_TEST_SUITE_P(
    Version3, IndexHeaderTest,
    ::testing::Values(
        HeaderCase{"Base", kHeader3 + kBase + Line("9", kDigestA, "a"),
                   "https://updates.example.com/app/"},
        HeaderCase{"NoHeaderLine", kHeader3 + Line("9", kDigestA, "a"), ""},
        HeaderCase{"BaseAndForms",
                   kHeader3 + kBase + Line("9", kDigestA, "a") + Compressed("5", kDigestB, "x"),
                   "https://updates.example.com/app/"},
        HeaderCase{"LocalFileBase", kHeader3 + "base file:///srv/release/\n" + Line("9", kDigestA, "a"),
                   "file:///srv/release/"},
        HeaderCase{"PercentEncodedBase",
                   kHeader3 + "base http://h/rel%20%C3%BC/\n" + Line("9", kDigestA, "a"),
                   "http://h/rel%20%C3%BC/"},
        HeaderCase{"BaseTwice", kHeader3 + kBase + kBase + Line("9", kDigestA, "a"), nullptr},
        HeaderCase{"UnknownKeyword", kHeader3 + kBase + "colour blue\n" + Line("9", kDigestA, "a"),
                   nullptr},
        HeaderCase{"KeywordInCapitals",
                   kHeader3 + "BASE https://updates.example.com/app/\n" + Line("9", kDigestA, "a"),
                   nullptr},
        HeaderCase{"KeywordWithoutValue", kHeader3 + "base\n" + Line("9", kDigestA, "a"), nullptr},
        HeaderCase{"EmptyValue", kHeader3 + "base \n" + Line("9", kDigestA, "a"), nullptr},
        HeaderCase{"EmptyLine", kHeader3 + "\n" + Line("9", kDigestA, "a"), nullptr},
        HeaderCase{"SpaceInTheUrl", kHeader3 + "base http://h/a b/\n" + Line("9", kDigestA, "a"),
                   nullptr},
        HeaderCase{"TwoSpacesBeforeTheUrl", kHeader3 + "base  http://h/\n" + Line("9", kDigestA, "a"),
                   nullptr},
        HeaderCase{"BackslashInTheUrl", kHeader3 + "base http://h\\a/\n" + Line("9", kDigestA, "a"),
                   nullptr},
        HeaderCase{"NonAsciiInTheUrl",
                   kHeader3 + "base http://h/\xC3\xBC/\n" + Line("9", kDigestA, "a"), nullptr},
        HeaderCase{"CarriageReturn",
                   kHeader3 + "base https://updates.example.com/app/\r\n" + Line("9", kDigestA, "a"),
                   nullptr},
        HeaderCase{"SchemeTheUpdaterNeverAsks", kHeader3 + "base ftp://h/\n" + Line("9", kDigestA, "a"),
                   nullptr},
        HeaderCase{"NetworkShare", kHeader3 + "base file://server/share/\n" + Line("9", kDigestA, "a"),
                   nullptr},
        HeaderCase{"HeaderOnlyNoFile", kHeader3 + kBase, nullptr},
        HeaderCase{"BaseAfterTheFirstFile", kHeader3 + Line("9", kDigestA, "a") + kBase, nullptr},
        HeaderCase{"BaseInVersion2", kHeader2 + kBase + Line("9", kDigestA, "a"), nullptr},
        HeaderCase{"BaseInVersion1", kHeader + kBase + Line("9", kDigestA, "a"), nullptr},
        HeaderCase{"BaseBeforeTheSequence",
                   "vlto-release-index 3\n" + kBase + "sequence 300\n" + Line("9", kDigestA, "a"),
                   nullptr}),
    test::CaseName());

// Which files an index marks as programs: the mark stands right after its file's line.
struct ExecutableCase {
    const char* name;
    std::string text;
    // The files of an accepted index marked executable, in the index's order; nullptr:
    // the text is refused.
    const char* marked;
};
VLTO_PRINTS_ITS_NAME(ExecutableCase)

const std::string kExecutable = "executable\n";

// Has its own row type because the outcome here is a list of files, which neither IndexCase nor
// HeaderCase can express.
class ExecutableMarkTest : public ::testing::TestWithParam<ExecutableCase> {};

// Collects the marked files over the whole index instead of asking about one, so a mark that
// landed on a neighbouring file or on a second file as well fails the comparison.
TEST_P(ExecutableMarkTest, MarksTheFileItFollowsOrIsRefusedWhole) {
    const ExecutableCase& c = GetParam();
    ReleaseIndex index;
    ASSERT_EQ(index.Parse(c.text), c.marked != nullptr);
    if (c.marked == nullptr) {
        EXPECT_EQ(index.size(), 0u);
        return;
    }
    std::string marked;
    // Positions count files only. In BeforeTheFormsOfItsFile the compressed form and the patch
    // stand between "a" and "b", yet "b" is at position 1, and the result is "a b ".
    for (std::size_t position = 0; position < index.size(); ++position) {
        if (index.ExecutableAt(position)) marked += std::string(index.PathAt(position)) + " ";
    }
    EXPECT_EQ(marked, c.marked);
}

// The mark is the bare word on a line of its own, directly after the file line and ahead of the
// file's forms, once per file and from version 3 on. The prefix Version3 may be used again because
// the full suite name also includes the fixture.
INSTANTIATE_TEST_SUITE_P(
    Version3, ExecutableMarkTest,
    ::testing::Values(
        ExecutableCase{"NoMark", kHeader3 + Line("9", kDigestA, "a") + Line("9", kDigestB, "b"), ""},
        ExecutableCase{"FirstFile", kHeader3 + Line("9", kDigestA, "a") + kExecutable +
                                        Line("9", kDigestB, "b"),
                       "a "},
        ExecutableCase{"LastFile", kHeader3 + Line("9", kDigestA, "a") + Line("9", kDigestB, "b") +
                                       kExecutable,
                       "b "},
        ExecutableCase{"BeforeTheFormsOfItsFile",
                       kHeader3 + kBase + Line("9", kDigestA, "a") + kExecutable +
                           Compressed("5", kDigestB, "x") + Patch(kDigestC, "3", kDigestD, "y") +
                           Line("9", kDigestB, "b") + kExecutable,
                       "a b "},
        ExecutableCase{"AfterAFormOfItsFile",
                       kHeader3 + Line("9", kDigestA, "a") + Compressed("5", kDigestB, "x") +
                           kExecutable,
                       nullptr},
        ExecutableCase{"Twice", kHeader3 + Line("9", kDigestA, "a") + kExecutable + kExecutable,
                       nullptr},
        ExecutableCase{"BeforeTheFirstFile", kHeader3 + kExecutable + Line("9", kDigestA, "a"),
                       nullptr},
        ExecutableCase{"WithAValue", kHeader3 + Line("9", kDigestA, "a") + "executable 1\n", nullptr},
        ExecutableCase{"WithATrailingSpace", kHeader3 + Line("9", kDigestA, "a") + "executable \n",
                       nullptr},
        ExecutableCase{"InCapitals", kHeader3 + Line("9", kDigestA, "a") + "EXECUTABLE\n", nullptr},
        ExecutableCase{"WithACarriageReturn", kHeader3 + Line("9", kDigestA, "a") + "executable\r\n",
                       nullptr},
        ExecutableCase{"InVersion2", kHeader2 + Line("9", kDigestA, "a") + kExecutable, nullptr},
        ExecutableCase{"InVersion1", kHeader + Line("9", kDigestA, "a") + kExecutable, nullptr}),
    test::CaseName());


// The `valid` header line: two UTC times, FROM not after UNTIL, or the index is refused.
TEST(IndexValidLine, GivesItsTimesOrRefusesTheIndex) {
    const struct {
        const char* line;
        // Serves twice: a nonzero value says that the row must parse, and the value itself is what
        // the header must then hold. On a refused row the 0 is still compared, so it also checks
        // that no time was kept.
        std::uint64_t from;  // 0: refused
        std::uint64_t until;
    } rows[] = {
        {"valid 20261221000000 20270120000000\n", 20261221000000ULL, 20270120000000ULL},
        {"valid 20261221000000 20261221000000\n", 20261221000000ULL, 20261221000000ULL},
        {"valid 20270120000000 20261221000000\n", 0, 0},   // FROM after UNTIL
        {"valid 20261221000000\n", 0, 0},                  // one time
        {"valid 20261221000000  20270120000000\n", 0, 0},  // two spaces
        {"valid 20261221000000 20270120000000 \n", 0, 0},  // a trailing space
        {"valid 20260230000000 20270120000000\n", 0, 0},   // no such day
        {"valid 2026122100000 20270120000000\n", 0, 0},    // 13 digits
        {"valid 20261221000000 20270120000000\r\n", 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        ReleaseIndex index;
        // The trace set above names the row if this fails. As an ASSERT it ends the whole test, so
        // rows after a failing one are not tried. The valid line follows a base line here, which
        // shows that the two may stand together in one header.
        ASSERT_EQ(index.Parse(kHeader3 + kBase + row.line + Line("9", kDigestA, "a")), row.from != 0);
        EXPECT_EQ(index.header().validFrom, row.from);
        EXPECT_EQ(index.header().validUntil, row.until);
    }
    ReleaseIndex index;
    // The two lines are identical, so nothing but the repetition can cause the refusal.
    EXPECT_FALSE(index.Parse(kHeader3 + "valid 20261221000000 20270120000000\n" +
                             "valid 20261221000000 20270120000000\n" + Line("9", kDigestA, "a")));
    // This line is accepted under version 3 in the first row of the table; version 2 has no such
    // header line.
    EXPECT_FALSE(index.Parse(kHeader2 + "valid 20261221000000 20270120000000\n" +
                             Line("9", kDigestA, "a")));
    IndexHeader header;
    // The writer takes the times as one text in `valid`. The numbers validFrom and validUntil,
    // which the checks above read after a parse, are not set here and are not needed for writing.
    header.valid = "20261221000000 20270120000000";
    std::string text;
    ASSERT_TRUE(IndexHeaderText(header, text));
    EXPECT_EQ(text, "valid 20261221000000 20270120000000\n");
}

// The `channel` and `rollout` header lines: a name of letters, digits, `-` and `.`, and a
// share of 0 to 10000 basis points (10000 without the line), or the index is refused.
TEST(IndexChannelAndRolloutLines, GiveTheirValueOrRefuseTheIndex) {
    const struct {
        const char* lines;
        bool parses;
        const char* channel;
        // Basis points are hundredths of a percent: 500 stands for 5 percent and 10000 for the
        // whole. Rows without a rollout line expect kWholeRollout, not 0, so a release that says
        // nothing about a share goes to everyone.
        std::uint32_t basisPoints;
    } rows[] = {
        {"", true, "", kWholeRollout},
        {"channel stable\n", true, "stable", kWholeRollout},
        {"channel Beta-2.1\n", true, "Beta-2.1", kWholeRollout},
        {"rollout 0\n", true, "", 0},
        {"rollout 500\nchannel beta\n", true, "beta", 500},
        {"rollout 10000\n", true, "", 10000},
        {"rollout 10001\n", false, "", 0},
        {"rollout 0500\n", false, "", 0},    // a leading zero
        {"rollout -1\n", false, "", 0},
        {"rollout 5%\n", false, "", 0},
        {"rollout \n", false, "", 0},
        {"rollout 99999999999999999999999\n", false, "", 0},
        {"channel \n", false, "", 0},
        {"channel be ta\n", false, "", 0},
        {"channel beta_1\n", false, "", 0},
        {"channel b\xC3\xA9ta\n", false, "", 0},
        {"channel beta\r\n", false, "", 0},
        {"channel beta\nchannel beta\n", false, "", 0},
        {"rollout 5\nrollout 5\n", false, "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lines);
        ReleaseIndex index;
        ASSERT_EQ(index.Parse(kHeader3 + row.lines + Line("9", kDigestA, "a")), row.parses);
        // The channel and share of a refused row are fillers and are not compared. The row with
        // rollout ahead of channel shows that the parser does not insist on an order between them.
        if (!row.parses) continue;
        EXPECT_EQ(index.header().channel, row.channel);
        EXPECT_EQ(index.header().rolloutBasisPoints, row.basisPoints);
    }
    ReleaseIndex index;
    EXPECT_FALSE(index.Parse(kHeader2 + "channel beta\n" + Line("9", kDigestA, "a")));
    EXPECT_FALSE(index.Parse(kHeader2 + "rollout 5\n" + Line("9", kDigestA, "a")));
    // The same line is good in a header, but once a file line has been read the header is over.
    EXPECT_FALSE(index.Parse(kHeader3 + Line("9", kDigestA, "a") + "rollout 5\n"));
    IndexHeader header;
    header.channel = "beta";
    header.rollout = "250";
    std::string text;
    ASSERT_TRUE(IndexHeaderText(header, text));
    // The writer has a fixed order, channel before rollout, whichever field was set first.
    EXPECT_EQ(text, "channel beta\nrollout 250\n");
    // One field is spoilt at a time: the rollout is still the good "250" here, so the refusal is
    // due to the space in the channel. The channel is mended before the rollout goes to 10001, one
    // above the largest share, for the same reason.
    header.channel = "be ta";
    EXPECT_FALSE(IndexHeaderText(header, text));
    header.channel = "beta";
    header.rollout = "10001";
    EXPECT_FALSE(IndexHeaderText(header, text));
}

// A rollout draws by the digest of the file lines alone: another sequence or other header
// lines leave it, another file line changes it.
TEST(IndexFilesDigest, CoversTheFileLinesAndNothingBeforeThem) {
    const std::string files = Line("9", kDigestA, "a") + "executable\n" + Line("3", kDigestB, "b");
    ReleaseIndex index;
    ASSERT_TRUE(index.Parse("vlto-release-index 3\nsequence 1\nrollout 10\n" + files));
    // Kept as a copy because the same index object is parsed again below; a reference could follow
    // the new contents and the comparison would prove nothing.
    const Sha256Digest digest = index.filesDigest();
    // The digest is taken over the bytes as they stand in the text, with the line ends and the
    // executable mark included, so a change of a mark alone gives another digest too.
    EXPECT_EQ(digest, Sha256Of(files));
    // Changes the sequence, raises the share from 10 to 9000 and adds a channel, all at once,
    // while the file lines stay the same. A share can thus be raised without changing the digest
    // the draw depends on.
    ASSERT_TRUE(index.Parse("vlto-release-index 3\nsequence 2\nrollout 9000\nchannel beta\n" + files));
    EXPECT_EQ(index.filesDigest(), digest);
    // Appends one file and leaves the earlier file lines untouched, so the difference comes from
    // the added line.
    ASSERT_TRUE(index.Parse("vlto-release-index 3\nsequence 2\nrollout 10\n" + files +
                            Line("1", kDigestA, "c")));
    EXPECT_NE(index.filesDigest(), digest);
}

// The header lines the vendor's tool writes are the ones the parser reads back.
TEST(IndexHeaderText, WritesWhatTheParserReadsAndRefusesWhatItWouldNot) {
    IndexHeader header;
    std::string text;
    ASSERT_TRUE(IndexHeaderText(header, text));
    EXPECT_EQ(text, "");
    header.base = "https://updates.example.com/app/";
    ASSERT_TRUE(IndexHeaderText(header, text));
    EXPECT_EQ(text, kBase);
    ReleaseIndex index;
    // Closes the circle: what the writer produced goes through the parser, and the base read back
    // must equal the one that was set.
    ASSERT_TRUE(index.Parse(kHeader3 + text + Line("9", kDigestA, "a")));
    EXPECT_EQ(index.header().base, header.base);
    // One URL each for a space, a scheme and a byte outside ASCII, faults the parser's own table
    // refuses as well. Only the return value is checked; nothing here says what `text` holds after
    // a refusal, so callers must not rely on it.
    for (const char* refused : {"https://h/a b/", "ftp://h/", "http://h/\xC3\xBC/"}) {
        header.base = refused;
        EXPECT_FALSE(IndexHeaderText(header, text)) << refused;
    }
}

TEST(ReleaseIndexTest, GivesEachFileItsOwnForms) {
    // File a has a compressed form and a patch from C, file b has none, and file c has a patch
    // from A. With b in the middle, a form credited to the wrong file shows up as a wrong count.
    const std::string text = kHeader2 + Line("9", kDigestA, "a") +
                             Compressed("5", kDigestB, "f/a.zst") +
                             Patch(kDigestC, "3", kDigestD, "f/c/a") + Line("1", kDigestB, "b") +
                             Line("2", kDigestB, "c") + Patch(kDigestA, "4", kDigestC, "f/a/c");
    ReleaseIndex index;
    ASSERT_TRUE(index.Parse(text));
    EXPECT_EQ(index.version(), 2);
    ASSERT_EQ(index.size(), 3u);
    std::size_t first = 0;
    std::size_t count = 0;
    // Gives a range, not a list: the forms of the file at position 0 are numbered `first` to
    // `first + count - 1`, and FormAt and FormPathAt take that number, not the position of the
    // file.
    index.FormsOf(0, first, count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(index.FormAt(first).kind, IndexedForm::Kind::kCompressed);
    EXPECT_EQ(index.FormAt(first).travels.length, 5u);
    EXPECT_EQ(HexDigest(index.FormAt(first).travels.sha256), kDigestB);
    EXPECT_EQ(index.FormPathAt(first), "f/a.zst");
    index.FormsOf(1, first, count);
    EXPECT_EQ(count, 0u);

    std::size_t form = 0;
    Sha256Digest source{};
    ASSERT_TRUE(ParseHexDigest(kDigestC, source));
    // Looks among the patches of one file for the one that starts from the given content digest.
    // `form` receives the number of the form found, which FormPathAt needs because the path is
    // asked for separately.
    const IndexedForm* patch = index.PatchFrom(0, source, form);
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->travels.length, 3u);
    EXPECT_EQ(HexDigest(patch->travels.sha256), kDigestD);
    EXPECT_EQ(index.FormPathAt(form), "f/c/a");
    EXPECT_EQ(index.PatchFrom(2, source, form), nullptr);  // c's patch is from a
    // The source is now the digest A, which was the answer's missing half for file c: the same
    // call that gave nullptr for C finds the patch at f/a/c.
    ASSERT_TRUE(ParseHexDigest(kDigestA, source));
    ASSERT_NE(index.PatchFrom(2, source, form), nullptr);
    EXPECT_EQ(index.FormPathAt(form), "f/a/c");
    EXPECT_NE(index.CompressedForm(0, form), nullptr);
    EXPECT_EQ(index.CompressedForm(2, form), nullptr);

    // A version 1 text parsed next leaves no form behind.
    ASSERT_TRUE(index.Parse(Listing({"a", "b", "c"})));
    // The three files have the same names and positions as before, so forms kept by mistake from
    // the earlier text would appear at position 0 again.
    EXPECT_EQ(index.version(), 1);
    index.FormsOf(0, first, count);
    EXPECT_EQ(count, 0u);
}

TEST(ReleaseIndexTest, FindsEachListedFileWithItsLengthAndDigest) {
    // Paths are in byte order, with the one beginning with 0xE4 after the ASCII ones. The lengths
    // include both ends of the 64-bit range, so a length cut to 32 bits or read as signed would be
    // noticed.
    const std::string text = "vlto-release-index 1\nsequence 20261221031500\n" +
                             Line("4096", kDigestB, "lang/en/strings.dat") +
                             Line("0", kDigestA, "lang/fr/strings.dat") +
                             Line("18446744073709551615", Repeat('0', 64), "readme.txt") +
                             Line("7", Repeat('f', 64), "\xE4\xB8\x9A/notes.txt");
    ReleaseIndex index;
    ASSERT_TRUE(index.Parse(text));
    EXPECT_EQ(index.sequence(), 20261221031500u);
    EXPECT_EQ(index.size(), 4u);

    const IndexedFile* strings = index.Find("lang/en/strings.dat");
    ASSERT_NE(strings, nullptr);
    EXPECT_EQ(strings->length, 4096u);
    // Compared with bytes written out by hand. The checks through HexDigest could miss a mistake
    // that parsing and printing share, such as reversed bytes, while this one cannot.
    EXPECT_EQ(strings->sha256,
              (Sha256Digest{0x9f, 0x86, 0xd0, 0x81, 0x88, 0x4c, 0x7d, 0x65, 0x9a, 0x2f, 0xea,
                            0xa0, 0xc5, 0x5a, 0xd0, 0x15, 0xa3, 0xbf, 0x4f, 0x1b, 0x2b, 0x0b,
                            0x82, 0x2c, 0xd1, 0x5d, 0x6c, 0x15, 0xb0, 0xf0, 0x0a, 0x08}));

    const IndexedFile* french = index.Find("lang/fr/strings.dat");
    ASSERT_NE(french, nullptr);
    EXPECT_EQ(french->length, 0u);
    EXPECT_EQ(HexDigest(french->sha256), kDigestA);

    const IndexedFile* readme = index.Find("readme.txt");
    ASSERT_NE(readme, nullptr);
    EXPECT_EQ(readme->length, 18446744073709551615u);
    EXPECT_EQ(readme->sha256, Sha256Digest{});

    const IndexedFile* notes = index.Find("\xE4\xB8\x9A/notes.txt");
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->length, 7u);
    EXPECT_EQ(HexDigest(notes->sha256), Repeat('f', 64));

    // Lookup is by exact bytes: no folding of case, no directories, no prefixes and no change of
    // separators. "a" would sort before the first entry, and "zzz" between readme.txt and the last
    // one, so misses at the edge and in the middle are both covered.
    for (const char* absent :
         {"README.txt", "Lang/en/strings.dat", "lang/en", "lang/en/", "lang/en/strings.da",
          "lang/en/strings.dat/", "lang\\en\\strings.dat", "/readme.txt", "readme.txt ", "",
          "a", "zzz"}) {
        EXPECT_EQ(index.Find(absent), nullptr) << absent;
    }
}

// A vendor reading why an index is refused is told the first line that breaks the format
// and what belongs there, whichever part of the index it is in.
TEST(ReleaseIndexTest, AFaultNamesItsLineAndWhatWasExpected) {
    const std::string a = Line("9", kDigestA, "a");
    const std::string b = Line("9", kDigestB, "b");
    const struct {
        const char* name;
        std::string text;
        std::size_t line;
        // Searched for as a part of the message, so the wording around it can change without
        // touching this table.
        const char* expected;  // words of what was expected
    } faults[] = {
        {"no final LF", kHeader + "9 " + kDigestA + " a", 0, "every line ends with LF"},
        {"format line", "vlto-release-index 9\nsequence 1\n" + a, 1, "the format line"},
        {"sequence missing", std::string("vlto-release-index 1\n"), 2, "sequence NUMBER"},
        {"sequence", "vlto-release-index 1\nsequence 01\n" + a, 2, "sequence NUMBER"},
        {"header line", kHeader3 + "bse http://h/\n" + a, 3, "a header line"},
        {"header line twice", kHeader3 + kBase + kBase + a, 4, "each at most once"},
        {"no file", kHeader3 + kBase, 4, "the index lists no file"},
        {"file line", kHeader + a + "9 nothex b\n", 4, "a file line: LENGTH SHA256 PATH"},
        {"unsorted", kHeader + b + a, 4, "sorted by their path"},
        {"mark twice", kHeader3 + a + kExecutable + kExecutable, 5, "\"executable\" only right after"},
        {"patch", "vlto-release-index 2\nsequence 1\n" + a + "patch nothex\n" + b, 4,
         "a patch: \"patch FROMSHA256"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        ReleaseIndex index;
        IndexFault said;
        // The fault is an optional second argument, which the other tests leave out. Parse fills
        // it on a refusal, and both its line and its words are checked.
        ASSERT_FALSE(index.Parse(fault.text, &said));
        EXPECT_EQ(said.line, fault.line) << said.expected;
        EXPECT_NE(said.expected.find(fault.expected), std::string::npos) << said.expected;
    }
}

// The table tests parse into a new object, where an untouched index would look empty as well. Here
// there are two files to lose, so the refused parse must actively clear them.
TEST(ReleaseIndexTest, FailedParseEmptiesAnIndexThatWasParsedBefore) {
    ReleaseIndex index;
    ASSERT_TRUE(index.Parse(Listing({"a", "b"})));
    ASSERT_EQ(index.size(), 2u);
    // "b" is a valid first file and the fault appears only at "a", after part of the new text was
    // read. Neither the old files nor that part may remain.
    EXPECT_FALSE(index.Parse(Listing({"b", "a"})));
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.sequence(), 0u);
    EXPECT_EQ(index.Find("a"), nullptr);
}

TEST(ReleaseIndexTest, LaterParseReplacesTheEarlierIndex) {
    ReleaseIndex index;
    ASSERT_TRUE(index.Parse(Listing({"a", "b"})));
    ASSERT_TRUE(index.Parse("vlto-release-index 1\nsequence 5\n" + Line("3", kDigestB, "c")));
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(index.sequence(), 5u);
    // The new index takes the place of the old one and is not merged with it, so a file dropped
    // from a release is no longer found.
    EXPECT_EQ(index.Find("a"), nullptr);
    ASSERT_NE(index.Find("c"), nullptr);
    EXPECT_EQ(index.Find("c")->length, 3u);
}

// A valid index of exactly `size` bytes, with as many files of 200-byte paths as fit
// and the last path longer by whatever is left over. Its last path is in `lastPath`.
std::string IndexOfSize(std::size_t size, std::size_t& files, std::string& lastPath) {
    constexpr std::size_t kPathBytes = 200;
    const std::size_t lineBytes = Line("0", kDigestA, Repeat('p', kPathBytes)).size();
    files = (size - kHeader.size()) / lineBytes;
    const std::size_t leftOver = (size - kHeader.size()) % lineBytes;
    std::string text = kHeader;
    text.reserve(size);
    for (std::size_t i = 0; i < files; ++i) {
        char number[16];
        // Padding with zeros keeps the order by bytes equal to the order by number, which the
        // parser demands: without it "10" would sort before "9". This holds up to eight digits.
        std::snprintf(number, sizeof number, "%08zu", i);
        std::string path = std::string("d/") + number;
        // "d/" and eight digits make 10 bytes, so 190 fill up the 200. Only the last path takes
        // the remainder, at most 267 bytes, which gives 467 at the longest; that must stay within
        // kMaxIndexedPathBytes or the index would be refused for its path.
        path.append(kPathBytes - path.size() + (i + 1 == files ? leftOver : 0), 'x');
        text += Line("0", kDigestA, path);
        if (i + 1 == files) lastPath = path;
    }
    return text;
}

TEST(ReleaseIndexTest, SizeBound) {
    std::size_t files = 0;
    std::string lastPath;
    ReleaseIndex index;

    const std::string largest = IndexOfSize(kMaxReleaseIndexBytes, files, lastPath);
    // Checks the helper before the parser, so that a mistake in the arithmetic is not taken for a
    // wrong bound.
    ASSERT_EQ(largest.size(), kMaxReleaseIndexBytes);
    ASSERT_TRUE(index.Parse(largest));
    // `files` and `lastPath` are overwritten by the second call to IndexOfSize, so everything
    // about the largest index has to be checked before it.
    EXPECT_EQ(index.size(), files);
    EXPECT_NE(index.Find(lastPath), nullptr);
    EXPECT_NE(index.Find("d/00000000" + Repeat('x', 190)), nullptr);

    // The same with the last path one byte longer.
    const std::string tooLarge = IndexOfSize(kMaxReleaseIndexBytes + 1, files, lastPath);
    // Exactly one byte above the bound, in a text that is otherwise well formed, so the size is
    // left as the reason for the refusal.
    ASSERT_EQ(tooLarge.size(), kMaxReleaseIndexBytes + 1);
    EXPECT_FALSE(index.Parse(tooLarge));
    EXPECT_EQ(index.size(), 0u);
}

TEST(ReleaseIndexTest, NumberRule) {
    std::uint64_t value = 7;
    EXPECT_TRUE(ParseIndexNumber("0", value));
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(ParseIndexNumber("18446744073709551615", value));
    EXPECT_EQ(value, 18446744073709551615u);
    // Has 20 digits like the largest value but lies below it, so counting digits is not enough to
    // tell what fits.
    EXPECT_TRUE(ParseIndexNumber("10000000000000000000", value));
    EXPECT_EQ(value, 10000000000000000000u);
    // Set back because the last success left another number there. The 7 appears in none of the
    // texts below, so finding it afterwards shows that a refused text did not write to the output.
    value = 7;
    // The sums overflow in two ways. For 18446744073709551616, the first 19 digits times ten still
    // fit and adding the 6 goes over; for 18446744073709551620, the multiplication by ten goes
    // over by itself. A check of only one of these steps would let the other number through.
    for (const char* bad : {"", "00", "01", "-1", "+1", " 1", "1 ", "18446744073709551616",
                            "18446744073709551620", "99999999999999999999",
                            "100000000000000000000", "1e3", "0x10"}) {
        EXPECT_FALSE(ParseIndexNumber(bad, value)) << bad;
        EXPECT_EQ(value, 7u) << bad;
    }
}

}  // namespace
}  // namespace vlto::update
