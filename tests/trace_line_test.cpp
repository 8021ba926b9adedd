// The unit is compiled into this test itself, with the C library's object-size checks at
// their strictest: a write past the end of the line's buffer then aborts the test instead
// of landing unseen in another frame of the stack, where the returned line would not show
// it.
#undef _FORTIFY_SOURCE
#define _FORTIFY_SOURCE 3
#include "launcher/trace_line.cpp"

#include "support/named_cases.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vlto::launcher::FormatTraceLine;
using vlto::launcher::kTraceBufferSize;

// "当前路径是" in code page 936, then the one placeholder: the launcher's own message.
const std::string kMessageText = "\xB5\xB1\xC7\xB0\xC2\xB7\xBE\xB6\xCA\xC7";
const std::string kMessage = kMessageText + "%s";

// The longest line that fits the buffer together with its terminating zero.
constexpr std::size_t kLongestLine = kTraceBufferSize - 1;

// The tail every row below ends with when nothing is cut.
const std::string kTail = "(main.cpp, Line:63).\n";

// An argument that makes the whole line, message and tail included, `length` bytes long.
std::string ArgumentForLineLength(std::size_t length) {
    return std::string(length - kMessageText.size() - kTail.size(), 'd');
}

struct TraceCase {
    const char* name;
    std::string message;
    std::string argument;
    std::string sourceFile;
    int line;
    std::string expected;
};

VLTO_PRINTS_ITS_NAME(TraceCase)

std::vector<TraceCase> Cases() {
    const std::string fits = ArgumentForLineLength(kLongestLine);
    const std::string oneOver = ArgumentForLineLength(kLongestLine + 1);
    const std::string cutInTail = ArgumentForLineLength(kLongestLine + 9);
    // The message and argument alone overflow: the tail is lost entirely.
    const std::string overlong(2000, 'p');
    // The format itself is longer than the buffer.
    const std::string longMessage = std::string(kTraceBufferSize + 100, 'm') + "%s";
    // A two-byte UTF-8 character straddles the last byte that fits.
    std::string straddling(kLongestLine - kMessageText.size() - 1, 'q');
    straddling += "\xC3\xA9";
    return {
        {"FileNameWithoutDirectories", kMessage, "/opt/Ostrivan", "/build/src/main.cpp", 63,
         kMessageText + "/opt/Ostrivan" + kTail},
        {"BackslashDirectories", kMessage, "C:\\Ostrivan", "C:\\build\\src\\main.cpp", 63,
         kMessageText + "C:\\Ostrivan" + kTail},
        {"MixedSeparators", kMessage, "app", "C:\\build/src\\launcher/main.cpp", 63,
         kMessageText + "app" + kTail},
        {"NoDirectoryInFileName", kMessage, "app", "main.cpp", 63, kMessageText + "app" + kTail},
        {"EmptyArgument", kMessage, "", "src/main.cpp", 63, kMessageText + kTail},
        {"SingleDigitLine", kMessage, "a", "main.cpp", 7,
         kMessageText + "a(main.cpp, Line:7).\n"},
        {"LargeLine", kMessage, "a", "main.cpp", 2147483647,
         kMessageText + "a(main.cpp, Line:2147483647).\n"},
        {"NonAsciiArgumentBytesKept", kMessage, "/tmp/\xE5\xAE\xA2 \xC3\xA9", "main.cpp", 63,
         kMessageText + "/tmp/\xE5\xAE\xA2 \xC3\xA9" + kTail},
        // The argument is data: a conversion in it is not expanded.
        {"PercentInArgumentIsText", kMessage, "/opt/100%s %d %n", "main.cpp", 63,
         kMessageText + "/opt/100%s %d %n" + kTail},
        {"LineThatExactlyFits", kMessage, fits, "main.cpp", 63, kMessageText + fits + kTail},
        {"OneByteOverLosesTheLineFeed", kMessage, oneOver, "main.cpp", 63,
         kMessageText + oneOver + "(main.cpp, Line:63)."},
        {"CutInsideTheTail", kMessage, cutInTail, "main.cpp", 63,
         kMessageText + cutInTail + "(main.cpp, L"},
        {"CutInsideTheArgument", kMessage, overlong, "main.cpp", 63,
         kMessageText + overlong.substr(0, kLongestLine - kMessageText.size())},
        {"MessageLongerThanTheBuffer", longMessage, "app", "main.cpp", 63,
         std::string(kLongestLine, 'm')},
        {"CutSplitsACharacter", kMessage, straddling, "main.cpp", 63,
         kMessageText + straddling.substr(0, straddling.size() - 1)},
    };
}

class TraceLineTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceLineTest, FormatsTheWholeLineAndCutsItToTheBuffer) {
    const TraceCase& c = GetParam();
    const std::string line =
        FormatTraceLine(c.message.c_str(), c.argument, c.sourceFile.c_str(), c.line);
    EXPECT_EQ(line, c.expected);
    EXPECT_LE(line.size(), kLongestLine);
}

INSTANTIATE_TEST_SUITE_P(Lines, TraceLineTest, ::testing::ValuesIn(Cases()),
                         vlto::test::CaseName());

}  // namespace
