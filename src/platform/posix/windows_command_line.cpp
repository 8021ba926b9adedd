#include "platform/posix/windows_command_line.hpp"

#include <cstddef>
#include <utility>

namespace vlto::platform {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Reads the program element starting at `position` and returns where the arguments
// begin. Program paths never hold quotes, so Windows reads this element without any
// escaping: a path ending in a backslash still ends the quoted name.
std::size_t ReadProgram(const std::string& line, std::string& program) {
    std::size_t position = 0;
    if (!line.empty() && line[0] == '"') {
        const std::size_t close = line.find('"', 1);
        if (close == std::string::npos) {
            program = line.substr(1);
            return line.size();
        }
        program = line.substr(1, close - 1);
        return close + 1;
    }
    while (position < line.size() && !IsBlank(line[position])) ++position;
    program = line.substr(0, position);
    return position;
}

}  // namespace

std::vector<std::string> SplitWindowsCommandLine(const std::string& commandLine) {
    std::vector<std::string> arguments;
    if (commandLine.empty()) return arguments;

    std::string program;
    const std::size_t position = ReadProgram(commandLine, program);
    arguments.push_back(program);
    for (std::string& argument : SplitWindowsArguments(commandLine.substr(position)))
        arguments.push_back(std::move(argument));
    return arguments;
}

std::vector<std::string> SplitWindowsArguments(const std::string& text) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;  // an empty quoted section still makes an argument
    bool quoted = false;
    std::size_t position = 0;
    while (position < text.size()) {
        const char c = text[position];
        if (IsBlank(c) && !quoted) {
            if (inArgument) {
                arguments.push_back(current);
                current.clear();
                inArgument = false;
            }
            ++position;
            continue;
        }
        inArgument = true;
        if (c == '\\') {
            std::size_t run = 0;
            while (position < text.size() && text[position] == '\\') {
                ++run;
                ++position;
            }
            if (position < text.size() && text[position] == '"') {
                current.append(run / 2, '\\');
                if (run % 2 == 1) {
                    current.push_back('"');
                    ++position;
                }
                // An even run leaves the quote to be read as a delimiter below.
            } else {
                current.append(run, '\\');
            }
            continue;
        }
        if (c == '"') {
            ++position;
            if (quoted && position < text.size() && text[position] == '"') {
                // Windows reads a doubled quote inside a quoted section as a literal
                // quote that also closes the section.
                current.push_back('"');
                ++position;
                quoted = false;
            } else {
                quoted = !quoted;
            }
            continue;
        }
        current.push_back(c);
        ++position;
    }
    if (inArgument) arguments.push_back(current);
    return arguments;
}

}  // namespace vlto::platform
