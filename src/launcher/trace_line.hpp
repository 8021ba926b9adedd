// The program's one diagnostic: a trace line for the debugger output.
#pragma once

#include <string>

namespace vlto::launcher {

constexpr std::size_t kTraceBufferSize = 1024;

// The message formatted with its one argument, then "(", the file name of `sourceFile`
// without its directories, ", Line:", the line number and ").\n". A line that does not
// fit in kTraceBufferSize bytes together with its terminating zero is cut to fit.
std::string FormatTraceLine(const char* message, const std::string& argument,
                            const char* sourceFile, int line);

}  // namespace vlto::launcher
