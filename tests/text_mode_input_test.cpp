#include "update/text_mode_input.hpp"

#include "platform/platform.hpp"
#include "support/named_cases.hpp"
#include "support/temp_directory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <string>

namespace vlto::update {
namespace {

using test::TempDirectory;
using test::WriteFile;
namespace fs = boost::filesystem;

// The reader's buffer holds this many raw bytes; the cases put CR LF pairs on its edges.
constexpr std::size_t kChunk = 64 * 1024;

std::string ReadThrough(TextModeInput& buffer) {
    return std::string(std::istreambuf_iterator<char>(&buffer), std::istreambuf_iterator<char>());
}

struct Translation {
    const char* name;
    std::string raw;
    std::string text;
};

VLTO_PRINTS_ITS_NAME(Translation)

class TextModeInputTest : public ::testing::TestWithParam<Translation> {};

TEST_P(TextModeInputTest, ReadsAsAWindowsTextStreamWithoutAnEndMark) {
    TempDirectory directory;
    const fs::path file = directory.path() / "input";
    WriteFile(file, GetParam().raw);

    platform::InputFile input;
    ASSERT_EQ(input.Open(file), 0);
    TextModeInput buffer(input);
    EXPECT_EQ(ReadThrough(buffer), GetParam().text);
    EXPECT_EQ(buffer.status(), 0);
}

std::string Filler(std::size_t size) { return std::string(size, 'a'); }

INSTANTIATE_TEST_SUITE_P(
    Translations, TextModeInputTest,
    ::testing::Values(
        Translation{"Empty", "", ""},
        Translation{"CrLfInTheMiddle", "ab\r\ncd", "ab\ncd"},
        Translation{"LoneCrStays", "ab\rcd", "ab\rcd"},
        Translation{"LoneLfStays", "ab\ncd", "ab\ncd"},
        Translation{"CrAtTheEndOfTheFileStays", "ab\r", "ab\r"},
        Translation{"OnlyACr", "\r", "\r"},
        Translation{"CrBeforeCrLf", "\r\r\n", "\r\n"},
        Translation{"CrLfCr", "\r\n\r", "\n\r"},
        Translation{"LfCrIsNotAPair", "\n\r", "\n\r"},
        // The encoding of U+0D0A as a text-mode writer leaves it: 0A 0D became 0D 0A 0D.
        Translation{"WrittenU0D0A", "\r\n\r ", "\n\r "},
        Translation{"ByteOneAIsData", std::string("a\x1A" "b\x1A", 4), std::string("a\x1A" "b\x1A", 4)},
        Translation{"ZeroBytesAreData", std::string("\0\r\n\0", 4), std::string("\0\n\0", 3)},
        Translation{"CrLfSplitOverTheChunkEdge", Filler(kChunk - 1) + "\r\nz",
                    Filler(kChunk - 1) + "\nz"},
        Translation{"CrLfEndingTheChunk", Filler(kChunk - 2) + "\r\nz", Filler(kChunk - 2) + "\nz"},
        Translation{"CrLfStartingTheNextChunk", Filler(kChunk) + "\r\nz", Filler(kChunk) + "\nz"},
        Translation{"LoneCrEndingTheChunk", Filler(kChunk - 1) + "\rz", Filler(kChunk - 1) + "\rz"},
        Translation{"LoneCrEndingTheFileOnTheChunkEdge", Filler(kChunk - 1) + "\r",
                    Filler(kChunk - 1) + "\r"},
        // A chunk holding nothing but the CR that the previous one ended with.
        Translation{"CrLfSplitOverTwoChunkEdges", Filler(2 * kChunk - 1) + "\r\n",
                    Filler(2 * kChunk - 1) + "\n"},
        Translation{"FullChunkAfterAHeldCr", Filler(kChunk - 1) + "\r" + Filler(kChunk) + "z",
                    Filler(kChunk - 1) + "\r" + Filler(kChunk) + "z"}),
    test::CaseName());

TEST(TextModeInputErrors, AFailedReadEndsTheInputAndKeepsTheErrorCode) {
    // Reading /proc/self/mem from offset 0 fails with EIO even for root: nothing is mapped
    // at address 0.
    platform::InputFile input;
    ASSERT_EQ(input.Open("/proc/self/mem"), 0);
    TextModeInput buffer(input);
    EXPECT_EQ(ReadThrough(buffer), "");
    EXPECT_EQ(buffer.status(), EIO);
    // The input stays ended; it does not try the failing read again and forget the error.
    EXPECT_EQ(buffer.sgetc(), std::char_traits<char>::eof());
    EXPECT_EQ(buffer.status(), EIO);
}

}  // namespace
}  // namespace vlto::update
