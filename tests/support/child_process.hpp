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

// Polls `condition` until it holds (true) or `bound` has passed (false). For a state another
// process reaches in its own time: the bound only ends the wait for one that never comes.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::seconds bound = std::chrono::seconds(60));

// A child that runs in the background, in a process group of its own, with its standard
// streams on /dev/null, until it exits or the object goes (it is then killed with its
// group). It also dies with the test program, even when that is killed.
class BackgroundProcess {
public:
    // Runs argv[0] (looked up in PATH) with `environment` added to the test's own;
    // `keepOpen` are descriptors the child inherits although they are close-on-exec here.
    BackgroundProcess(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& environment = {},
                      const std::vector<int>& keepOpen = {});
    ~BackgroundProcess() { Stop(); }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    int pid() const { return pid_; }
    bool Running();
    // Whether it exited within `bound`.
    bool WaitForExit(std::chrono::seconds bound);
    // Its exit code once it has exited by itself; -1 when a signal ended it.
    int exitCode() const { return exitCode_; }
    // Kills its group and reaps it.
    void Stop();

private:
    int pid_ = -1;
    bool exited_ = false;
    int exitCode_ = -1;
};

}  // namespace vlto::test
