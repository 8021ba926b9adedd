#include "platform/posix/windows_command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlto::platform {
namespace {

struct SplitCase {
    const char* name;
    std::string line;
    std::vector<std::string> arguments;
};

// Expected splits as CommandLineToArgvW makes them; the backslash and quote cases are
// the examples Microsoft documents for it, with the doubled quote as Windows really
// treats it (a literal quote that also closes the quoted section).
const SplitCase kCases[] = {
    {"empty line", "", {}},
    {"program alone", "prog", {"prog"}},
    {"quoted program with spaces", R"("C:\Program Files\app.exe" -i 2014071600+-u)",
     {R"(C:\Program Files\app.exe)", "-i", "2014071600+-u"}},
    {"quoted program with a trailing backslash", R"("C:\dir\" next)", {R"(C:\dir\)", "next"}},
    {"unquoted program keeps backslashes and quotes", R"(C:\a\"b c)", {R"(C:\a\"b)", "c"}},
    {"unterminated quoted program", R"("C:\My App\prog)", {R"(C:\My App\prog)"}},
    {"leading blank gives an empty program", " prog a", {"", "prog", "a"}},
    {"spaces and tabs separate, runs of them once", "p  a\t\tb \t c", {"p", "a", "b", "c"}},
    {"trailing blanks ignored", "p a  \t", {"p", "a"}},
    {"quoted argument with spaces", R"(p "a b c" d e)", {"p", "a b c", "d", "e"}},
    {"escaped quote and escaped backslash", R"(p "ab\"c" "\\" d)", {"p", R"(ab"c)", R"(\)", "d"}},
    {"backslashes not before a quote are literal", R"(p a\\\b d"e f"g h)",
     {"p", R"(a\\\b)", "de fg", "h"}},
    {"odd backslashes before a quote", R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
    {"even backslashes before a quote", R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
    {"doubled quote inside quotes closes them", R"(p a"b"" c d)", {"p", R"(ab")", "c", "d"}},
    {"after a doubled quote a space separates again", R"(p "a""b c")", {"p", R"(a"b)", "c"}},
    {"three quotes make one literal quote", R"(p """ x)", {"p", R"(")", "x"}},
    {"empty quoted argument", R"(p "" x)", {"p", "", "x"}},
    {"unterminated quoted argument runs to the end", R"(p "a b)", {"p", "a b"}},
    {"lone escaped quote", R"(p \")", {"p", R"(")"}},
    {"trailing backslash", R"(p a\)", {"p", R"(a\)"}},
    {"even backslashes before an unterminated quote", R"(p a\\" b)", {"p", R"(a\ b)"}},
    {"quote in the middle joins words", R"(p a" "b)", {"p", "a b"}},
    {"bytes outside ASCII pass through", "p \xc3\xa9t\xc3\xa9 \xe4\xb8\x9a",
     {"p", "\xc3\xa9t\xc3\xa9", "\xe4\xb8\x9a"}},
    {"the update interface's line for an argument with a space",
     R"("/opt/app dir/vlto_update_ui.exe" -i 2014071600+-u x)",
     {"/opt/app dir/vlto_update_ui.exe", "-i", "2014071600+-u", "x"}},
};

TEST(WindowsCommandLine, SplitsAsCommandLineToArgvW) {
    for (const SplitCase& c : kCases) {
        EXPECT_EQ(SplitWindowsCommandLine(c.line), c.arguments) << c.name << ": " << c.line;
    }
}

// The arguments alone follow the rules of the later arguments from their first character:
// a leading quote opens a quoted section and backslashes escape it, where the program's
// element would have taken both literally.
const SplitCase kArgumentCases[] = {
    {"no text", "", {}},
    {"blanks only", " \t ", {}},
    {"the update interface's arguments", "-i 2014071600+-u", {"-i", "2014071600+-u"}},
    {"leading blanks are skipped", "  a b", {"a", "b"}},
    {"a leading quote opens a quoted section", R"("a b" c)", {"a b", "c"}},
    {"an escaped quote first", R"(\"a b)", {R"("a)", "b"}},
    {"an empty quoted section first", R"("" x)", {"", "x"}},
    {"a program-like first word is an argument like any other", R"(C:\a\"b c" d)",
     {R"(C:\a"b)", "c d"}},
};

TEST(WindowsCommandLine, SplitsArgumentsAsTheArgumentsOfALine) {
    for (const SplitCase& c : kArgumentCases) {
        EXPECT_EQ(SplitWindowsArguments(c.line), c.arguments) << c.name << ": " << c.line;
        // The same as what a program started with the line "p ARGUMENTS" receives.
        std::vector<std::string> withProgram{"p"};
        withProgram.insert(withProgram.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(SplitWindowsCommandLine("p " + c.line), withProgram) << c.name;
    }
}

}  // namespace
}  // namespace vlto::platform
