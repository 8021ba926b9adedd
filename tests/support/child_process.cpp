/*
 * Starts child processes in three ways and bounds the wait for them. RunProcess spawns a program
 * and collects its output through two pipes while it polls for the end. RunForked runs a function
 * in a copy of this process and carries its result back as an exit code. BackgroundProcess leaves
 * a program running until it exits or Stop kills it. The two that start programs give them a
 * process group whose id is the child's pid, so a kill of the negative pid reaches the group.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vlto::test {
namespace {

// Both ends of a pipe, closed when the object goes.
struct Pipe {
    // -1 marks an end that is not open, so the destructor does not close again what CloseWrite
    // closed.
    int fds[2] = {-1, -1};
    Pipe() {
        // Close-on-exec keeps these descriptors out of started programs; the dup2 copies made for
        // streams 1 and 2 do not carry the flag.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    void CloseWrite() {
        close(fds[1]);
        fds[1] = -1;
    }
};

std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // An entry without '=' counts as a name as a whole. Inherited entries that `extra`
        // replaces are dropped, so no name from `extra` appears twice: A=0 and B=2 with extra A=1
        // give B=2, A=1.
        const std::string name = text.substr(0, text.find('='));
        if (extra.count(name) == 0) merged.push_back(text);
    }
    for (const auto& [name, value] : extra) merged.push_back(name + "=" + value);
    return merged;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Pipe out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, so a timeout can end the child and whatever it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // 0 makes the child's own pid the group id, which the kill(-pid) on timeout relies on.
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::map<std::string, std::string> extra = options.environment;
    if (argv[0] == "strace" && extra.count("ASAN_OPTIONS") == 0) {
        // LeakSanitizer stops the traced program when it finds a tracer already attached,
        // so in a sanitizer build a program run under strace goes without its leak check.
        const char* inherited = std::getenv("ASAN_OPTIONS");
        // Appended last, so it overrides an inherited detect_leaks: "verbosity=1" becomes
        // "verbosity=1:detect_leaks=0". A value given in the options is left alone.
        extra["ASAN_OPTIONS"] = std::string(inherited != nullptr ? inherited : "") + ":detect_leaks=0";
    }
    std::vector<std::string> environment = MergedEnvironment(extra);
    // These pointers refer into the strings of `environment`, as `args` does into `argv`, so
    // neither vector may change before the spawn.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number instead of setting errno.
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    out.CloseWrite();
    err.CloseWrite();

    ProcessResult result;
    const auto deadline = started + options.timeout;
    pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Without O_NONBLOCK the read in `drain` would block on an empty pipe that some process still
    // holds open, and the deadline would not be checked.
    for (int fd : {out.fds[0], err.fds[0]}) fcntl(fd, F_SETFL, O_NONBLOCK);
    // Reads whatever is waiting. Programs the child started may keep the pipes open long
    // after it ended, so the pipes are drained, not read to their end.
    const auto drain = [&] {
        for (int i = 0; i < 2; ++i) {
            char buffer[4096];
            ssize_t got;
            while (fds[i].fd >= 0 && (got = read(fds[i].fd, buffer, sizeof buffer)) > 0)
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
        }
    };
    int status = 0;
    for (;;) {
        // The wait is at most 20 ms, so the end of a silent child is still noticed.
        poll(fds, 2, 20);
        // Emptying the pipes while the child runs matters: a full pipe would block its writes and
        // it might not end before the timeout.
        drain();
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            kill(-pid, SIGKILL);
            // Reaps the killed child and fills `status`; a signal arriving here only restarts the
            // wait.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
    }
    // Picks up what was written between the last drain and the end of the child.
    drain();
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // An exit with 3 gives exitCode 3 and signal 0; a child killed by SIGKILL gives exitCode -1
    // and signal 9.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string SelfExecutable() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) throw std::runtime_error(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
    // readlink adds no terminating null, so the length decides where the path ends.
    return std::string(self, static_cast<std::size_t>(length));
}

std::optional<int> RunForked(const std::function<int()>& body, std::chrono::seconds timeout) {
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // Stands when `body` throws. Otherwise the low eight bits of its result are passed on, so
        // -1 arrives as 255 and 256 as 0.
        int result = 255;
        try {
            result = body();
        } catch (...) {
        }
        // No exit handlers and no flushing of the parent's buffered output.
        _exit(result & 0xff);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 255;
        }
        if (ended < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() > deadline) {
            // This child stays in the caller's process group, so the kill names it alone; the
            // waitpid then leaves no zombie.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the clock, so a bound of 0 still tests it once, and a state
    // reached during the last sleep counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& environment,
                                     const std::vector<int>& keepOpen) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setpgid(0, 0);
        // The setting survives the exec of an ordinary program. Linux sends the signal when the
        // thread that forked ends, so that thread must outlive the intended use of the child.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // Clears close-on-exec in the child's own descriptor table; the parent's flags stay as
        // they were.
        for (int fd : keepOpen) fcntl(fd, F_SETFD, 0);
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // The lookup uses the environment set just above, so a PATH given there decides which
        // program runs.
        execvp(args[0], args.data());
        // Reached only when the exec fails. The constructor does not report this: the caller sees
        // a child that exited with 127.
        _exit(127);
    }
    // Also here, so that the group exists before a kill of it, whichever runs first.
    setpgid(pid_, pid_);
}

bool BackgroundProcess::Running() {
    if (exited_) return false;
    int status = 0;
    // Success here also reaps the child, so the result is stored and waitpid is not called for
    // this pid again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return !exited_;
}

bool BackgroundProcess::WaitForExit(std::chrono::seconds bound) {
    // Running stores the exit code as it reaps, so exitCode() is set once this returns true.
    return WaitFor([this] { return !Running(); }, bound);
}

void BackgroundProcess::Stop() {
    // A reaped pid may already belong to another process, so nothing is sent once exited_ is set.
    if (exited_ || pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // exitCode_ keeps its -1, as for a child ended by a signal.
    exited_ = true;
}

}  // namespace vlto::test
