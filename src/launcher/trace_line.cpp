#include "launcher/trace_line.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vlto::launcher {
namespace {

// The file name without its directories, whichever separator the compiler used.
const char* BaseName(const char* path) {
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '/' || *c == '\\') name = c + 1;
    }
    return name;
}

}  // namespace

std::string FormatTraceLine(const char* message, const std::string& argument,
                            const char* sourceFile, int line) {
    char buffer[kTraceBufferSize];
    // The message is this program's own format with one %s; the argument is data.
    int used = std::snprintf(buffer, sizeof buffer, message, argument.c_str());
    if (used < 0) used = 0;
    std::size_t length = std::min(static_cast<std::size_t>(used), sizeof buffer - 1);
    std::snprintf(buffer + length, sizeof buffer - length, "(%s, Line:%d).\n", BaseName(sourceFile),
                  line);
    return std::string(buffer, std::strlen(buffer));
}

}  // namespace vlto::launcher
