// Splitting a command line written for Windows into the arguments a Windows program
// would receive, so that arguments written for a Windows program can be passed on
// without a shell.
#pragma once

#include <string>
#include <vector>

namespace vlto::platform {

// Splits `commandLine` by the rules of CommandLineToArgvW. The first element is the
// program: it ends at the first space or tab, unless it begins with a double quote, in
// which case it runs to the next double quote and the quotes are dropped; backslashes
// mean nothing in it. In the later arguments spaces and tabs separate, a double quote
// starts or ends a quoted section, 2n backslashes before a quote become n backslashes
// and the quote keeps its meaning, 2n+1 backslashes before a quote become n backslashes
// and a literal quote, other backslashes are literal, and two quotes inside a quoted
// section give one literal quote and end the section. An empty line gives no elements;
// a line that begins with a space gives an empty program.
std::vector<std::string> SplitWindowsCommandLine(const std::string& commandLine);

// Splits the text after the program by the same rules as the later arguments above:
// what a Windows program started with the command line "PROGRAM ARGUMENTS" receives
// after its own name. Blank text gives no arguments.
std::vector<std::string> SplitWindowsArguments(const std::string& arguments);

}  // namespace vlto::platform
