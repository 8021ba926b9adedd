// Linked into vlto_updater_crashing only: the updater with every system call of the
// platform table wrapped, so that a test can see which calls a pass makes and kill the
// process at any one of them. The production vlto_updater holds none of this.
//
// The wrapper reads three environment variables when the program starts:
//   VLTO_CRASH_LOG   a file that gets one line per call, "Name<TAB>argument<TAB>argument",
//                    appended before the call is made, so the line of the call the process
//                    dies at is there too;
//   VLTO_CRASH_AT    the number (from 1) of the call at which the process kills itself with
//                    SIGKILL; unset or 0, it never does and the pass runs to its end;
//   VLTO_CRASH_PROBE_LOCK  when set, each TerminateUpdateInterface, RemoveTree and
//                    StartProgram first tries the lock of the application directory (the
//                    directory of its path) on a descriptor of its own and logs
//                    "LockProbe<TAB>Name<TAB>held" when the pass holds it, "free" when not;
//   VLTO_CLOCK       when set, the clock reads this many seconds since 1970 (UTC) instead
//                    of the system's time; reading it is no call a crash is placed at;
//   VLTO_CRASH_MODE  "before" (the default) dies before that call does anything; "during"
//                    dies in the middle of a Copy or a Download, once part of the target
//                    is written, or of a RemoveTree, once part of the tree is gone (at
//                    any other call it dies before it, as "before" does).
#include "platform/platform.hpp"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
namespace platform = vlto::platform;

struct CrashPlan {
    std::string log;
    unsigned long at = 0;
    bool during = false;
    bool probeLock = false;
    unsigned long calls = 0;
};

CrashPlan& Plan() {
    static CrashPlan plan;
    return plan;
}

// Nothing may run after the kill: no destructor, no flush, no atexit handler, just as
// when the machine's user pulls the plug on the process.
[[noreturn]] void Die() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

void AppendToLog(const std::string& line) {
    if (Plan().log.empty()) return;
    const int fd = ::open(Plan().log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    // A short write would show up as a missing call in the test; nothing better to do here.
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// A second lock of the same file, even in this process, is refused while the pass holds
// the lock: flock(2) locks belong to the open file, and this is another one.
void ProbeLock(const char* name, const fs::path& directory) {
    if (!Plan().probeLock) return;
    platform::ExclusiveLock probe;
    const platform::Status taken = probe.Acquire(directory / "update_lock");
    AppendToLog(std::string("LockProbe\t") + name + "\t" +
                (taken == platform::kHeldElsewhere ? "held" : "free"));
}

enum class Stop { kNo, kBefore, kDuring };

// Logs the call and says whether this is the one to die at.
Stop Count(const std::string& line, bool canStopHalfway) {
    CrashPlan& plan = Plan();
    ++plan.calls;
    AppendToLog(line);
    if (plan.at == 0 || plan.calls != plan.at) return Stop::kNo;
    return plan.during && canStopHalfway ? Stop::kDuring : Stop::kBefore;
}

std::string Line(const char* name, const std::string& first = {}, const std::string& second = {}) {
    std::string line = name;
    if (!first.empty()) line += "\t" + first;
    if (!second.empty()) line += "\t" + second;
    return line;
}

// Cuts `file` to half its size: what an interrupted write leaves behind.
void KeepFirstHalf(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0) (void)!::truncate(file.c_str(), status.st_size / 2);
}

// Writes the first half of `from` to `to`, as a copy cut short does, and dies.
[[noreturn]] void DieHalfwayThroughCopy(const fs::path& from, const fs::path& to) {
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (source >= 0 && ::fstat(source, &status) == 0) {
        const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (target >= 0) {
            std::string half(static_cast<std::size_t>(status.st_size / 2), '\0');
            if (::read(source, half.data(), half.size()) == static_cast<ssize_t>(half.size()))
                (void)!::write(target, half.data(), half.size());
        }
    }
    Die();
}

platform::Status CrashingDownload(const std::string& url, const fs::path& target,
                                  std::uint64_t maxBytes, std::chrono::milliseconds wallTime,
                                  platform::DownloadFailure* failure) {
    switch (Count(Line("Download", url, target.string()), true)) {
        case Stop::kBefore: Die();
        case Stop::kDuring:
            // The whole resource arrives, then the file loses its second half: the same
            // file a transfer killed halfway leaves.
            platform::NativeCalls().Download(url, target, maxBytes, wallTime, nullptr);
            KeepFirstHalf(target);
            Die();
        case Stop::kNo: break;
    }
    return platform::NativeCalls().Download(url, target, maxBytes, wallTime, failure);
}

// Each transfer of a batch counts as one Download call: the process dies before the
// transfer is handed to the engine or, "during", once it has arrived and lost its second
// half, as a download cut off halfway leaves it.
class CrashingQueue final : public platform::DownloadQueue {
public:
    explicit CrashingQueue(platform::DownloadQueue& inner) : inner_(inner) {}

    bool Next(platform::DownloadRequest& request) override {
        // Once the transfer to cut off is out, no further one starts, so the log ends with
        // the call the process dies at.
        if (cutting_) return false;
        if (!inner_.Next(request)) return false;
        switch (Count(Line("Download", request.url, request.target.string()), true)) {
            case Stop::kBefore: Die();
            case Stop::kDuring:
                cutOff_ = request.id;
                cutting_ = true;
                break;
            case Stop::kNo: break;
        }
        return true;
    }
    void Finished(const platform::DownloadRequest& request, platform::Status result) override {
        if (cutting_ && request.id == cutOff_) {
            KeepFirstHalf(request.target);
            Die();
        }
        inner_.Finished(request, result);
    }

private:
    platform::DownloadQueue& inner_;
    std::size_t cutOff_ = 0;
    bool cutting_ = false;
};

platform::Status CrashingDownloadAll(platform::DownloadQueue& queue) {
    CrashingQueue crashing(queue);
    return platform::NativeCalls().DownloadAll(crashing);
}

platform::Status CrashingMakeDurable(const std::vector<fs::path>& directories) {
    if (Count(Line("MakeDurable", std::to_string(directories.size())), false) != Stop::kNo) Die();
    return platform::NativeCalls().MakeDurable(directories);
}

platform::Status CrashingRename(const fs::path& replacement, const fs::path& target) {
    if (Count(Line("Rename", replacement.string(), target.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().Rename(replacement, target);
}

platform::Status CrashingKeepAside(const fs::path& target, const fs::path& aside) {
    if (Count(Line("KeepAside", target.string(), aside.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().KeepAside(target, aside);
}

platform::Status CrashingMove(const fs::path& from, const fs::path& to) {
    if (Count(Line("Move", from.string(), to.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().Move(from, to);
}

platform::Status CrashingWriteNewFile(const fs::path& file, const std::string& content) {
    switch (Count(Line("WriteNewFile", file.string()), true)) {
        case Stop::kBefore: Die();
        case Stop::kDuring:
            platform::NativeCalls().WriteNewFile(file, content.substr(0, content.size() / 2));
            Die();
        case Stop::kNo: break;
    }
    return platform::NativeCalls().WriteNewFile(file, content);
}

platform::Status CrashingCopy(const fs::path& from, const fs::path& to,
                              platform::ContentCheck* check) {
    switch (Count(Line("Copy", from.string(), to.string()), true)) {
        case Stop::kBefore: Die();
        case Stop::kDuring: DieHalfwayThroughCopy(from, to);
        case Stop::kNo: break;
    }
    return platform::NativeCalls().Copy(from, to, check);
}

platform::Status CrashingReplace(const fs::path& replacement, const fs::path& target) {
    if (Count(Line("Replace", replacement.string(), target.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().Replace(replacement, target);
}

platform::Status CrashingFlushDirectory(const fs::path& directory) {
    if (Count(Line("FlushDirectory", directory.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().FlushDirectory(directory);
}

platform::Status CrashingMapForReading(const fs::path& file, std::uint64_t maxBytes,
                                       platform::MappedFile& mapping) {
    if (Count(Line("MapForReading", file.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().MapForReading(file, maxBytes, mapping);
}

platform::Status CrashingMapNewFile(const fs::path& file, std::uint64_t size,
                                    platform::MappedFile& mapping) {
    if (Count(Line("MapNewFile", file.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().MapNewFile(file, size, mapping);
}

platform::Status CrashingRemove(const fs::path& file) {
    if (Count(Line("Remove", file.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().Remove(file);
}

platform::Status CrashingQueryFile(const fs::path& file, platform::Links links,
                                   platform::FileStatus& status) {
    if (Count(Line("QueryFile", file.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().QueryFile(file, links, status);
}

platform::Status CrashingMakeDirectories(const fs::path& directory) {
    if (Count(Line("MakeDirectories", directory.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().MakeDirectories(directory);
}

platform::Status CrashingStaysInside(const fs::path& root, const fs::path& directory,
                                     bool& inside) {
    if (Count(Line("StaysInside", root.string(), directory.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().StaysInside(root, directory, inside);
}

platform::Status CrashingListDirectory(const fs::path& directory,
                                       std::vector<platform::NativeString>& names) {
    if (Count(Line("ListDirectory", directory.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().ListDirectory(directory, names);
}

// "during" dies once part of the tree is gone: the first name in it removed, the rest
// left, as a removal cut off halfway leaves it.
platform::Status CrashingRemoveTree(const fs::path& directory) {
    ProbeLock("RemoveTree", directory.parent_path());
    switch (Count(Line("RemoveTree", directory.string()), true)) {
        case Stop::kBefore: Die();
        case Stop::kDuring: {
            std::vector<platform::NativeString> names;
            if (platform::NativeCalls().ListDirectory(directory, names) == 0 && !names.empty()) {
                const fs::path first = directory / names.front();
                if (platform::NativeCalls().RemoveTree(first) != 0 || fs::exists(first))
                    platform::NativeCalls().Remove(first);
            }
            Die();
        }
        case Stop::kNo: break;
    }
    return platform::NativeCalls().RemoveTree(directory);
}

platform::Status CrashingStartProgram(const fs::path& program,
                                      const platform::NativeString& arguments) {
    ProbeLock("StartProgram", program.parent_path());
    if (Count(Line("StartProgram", program.string(), arguments), false) != Stop::kNo) Die();
    return platform::NativeCalls().StartProgram(program, arguments);
}

platform::Status CrashingTerminateUpdateInterface(const fs::path& program,
                                                  const wchar_t* windowTitle) {
    ProbeLock("TerminateUpdateInterface", program.parent_path());
    if (Count(Line("TerminateUpdateInterface", program.string()), false) != Stop::kNo) Die();
    return platform::NativeCalls().TerminateUpdateInterface(program, windowTitle);
}

void CrashingTrace(const char* line) {
    if (Count(Line("Trace"), false) != Stop::kNo) Die();
    platform::NativeCalls().Trace(line);
}

std::int64_t& SetClock() {
    static std::int64_t seconds = -1;
    return seconds;
}

platform::Status ClockAsSet(std::int64_t& unixSeconds) {
    if (SetClock() < 0) return platform::NativeCalls().ReadClock(unixSeconds);
    unixSeconds = SetClock();
    return 0;
}

// Installs the wrappers while the program's static objects are built, before main runs.
const bool installed = [] {
    CrashPlan& plan = Plan();
    if (const char* log = std::getenv("VLTO_CRASH_LOG")) plan.log = log;
    if (const char* at = std::getenv("VLTO_CRASH_AT")) plan.at = std::strtoul(at, nullptr, 10);
    plan.probeLock = std::getenv("VLTO_CRASH_PROBE_LOCK") != nullptr;
    if (const char* mode = std::getenv("VLTO_CRASH_MODE"))
        plan.during = std::strcmp(mode, "during") == 0;

    if (const char* clock = std::getenv("VLTO_CLOCK")) SetClock() = std::strtoll(clock, nullptr, 10);

    platform::SystemCalls& calls = platform::Calls();
    calls.ReadClock = &ClockAsSet;
    calls.Download = &CrashingDownload;
    calls.WriteNewFile = &CrashingWriteNewFile;
    calls.DownloadAll = &CrashingDownloadAll;
    calls.MakeDurable = &CrashingMakeDurable;
    calls.Rename = &CrashingRename;
    calls.KeepAside = &CrashingKeepAside;
    calls.Move = &CrashingMove;
    calls.Copy = &CrashingCopy;
    calls.Replace = &CrashingReplace;
    calls.FlushDirectory = &CrashingFlushDirectory;
    calls.Remove = &CrashingRemove;
    calls.MapForReading = &CrashingMapForReading;
    calls.MapNewFile = &CrashingMapNewFile;
    calls.QueryFile = &CrashingQueryFile;
    calls.MakeDirectories = &CrashingMakeDirectories;
    calls.StaysInside = &CrashingStaysInside;
    calls.ListDirectory = &CrashingListDirectory;
    calls.RemoveTree = &CrashingRemoveTree;
    calls.StartProgram = &CrashingStartProgram;
    calls.TerminateUpdateInterface = &CrashingTerminateUpdateInterface;
    calls.Trace = &CrashingTrace;
    return true;
}();

}  // namespace
