// Running a program as a child process and collecting what it did.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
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
    std::string runTag;    // RunUpdater's tag of this run, which the programs it starts record
};

// Runs argv[0] (looked up in PATH when it has no slash) with stdin from /dev/null.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The path of the running test program, for a suite that runs itself as a child in a
// mode of its own.
std::string SelfExecutable();

// Runs `body` in a forked copy of this process and gives what it returned (as an exit
// code, 0 to 255; 255 as well when it threw or died), or nothing when it had not ended after
// `timeout`: it is then killed. For a call that may block for good, so that the test
// fails instead of hanging. `body` must not use the test framework's assertions.
std::optional<int> RunForked(const std::function<int()>& body,
                             std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace vlto::test
