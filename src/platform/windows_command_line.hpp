// Splitting a command line written for Windows into the arguments a Windows program
// would receive, so that a line built for WinExec can be started without a shell.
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

}  // namespace vlto::platform
