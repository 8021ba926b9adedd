// Running a program as a child process and collecting what it did.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vlto::test {

struct ProcessOptions {
    std::string workingDirectory;                       // empty: the test's own
    std::map<std::string, std::string> environment;     // added to (or replacing) the test's
    std::chrono::seconds timeout{120};                  // the child is killed after this
};

struct ProcessResult {
    int exitCode = -1;     // -1 when the child did not exit normally
    int signal = 0;        // the signal that ended it, if one did
    bool timedOut = false;
    std::string out;       // everything it wrote to stdout
    std::string err;       // everything it wrote to stderr
    double seconds = 0;    // wall time until it ended
};

// Runs argv[0] (looked up in PATH when it has no slash) with stdin from /dev/null.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace vlto::test
