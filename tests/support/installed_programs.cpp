/*
 * Fills an application directory with an updater and recorder programs, runs the updater there,
 * and finds out from the recorders' files what was started. RunUpdater hands back the tag that
 * StartsOfRun looks for, which separates one run from others in the same directory, while StartsOf
 * returns the log of all runs together. Both poll every 10 ms up to a deadline.
 */
#include "support/installed_programs.hpp"

#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace vlto::test {

fs::path InstallPrograms(const fs::path& app, const fs::path& updater) {
    const fs::path recorder = fs::path(VLTO_FIXTURE_BIN_DIR) / "fixture_recorder";
    for (const char* name : {"Ostrivan.exe", "vlto_update_ui.exe"})
        fs::copy_file(recorder, app / name, fs::copy_options::overwrite_existing);
    const fs::path copy = app / updater.filename();
    fs::copy_file(updater, copy, fs::copy_options::overwrite_existing);
    return copy;
}

ProcessResult RunUpdater(const fs::path& program,
                         const std::map<std::string, std::string>& environment) {
    static std::atomic<int> runs{0};
    ProcessOptions options;
    options.environment = environment;
    // The process id separates test processes running side by side and the counter separates runs
    // within one: "4711-1", then "4711-2". It is set after the caller's environment is copied, so
    // it replaces a VLTO_RUN_TAG given there.
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++runs);
    options.environment["VLTO_RUN_TAG"] = tag;
    ProcessResult result = RunProcess({program.string(), "-u"}, options);
    result.runTag = tag;
    return result;
}

std::string StartsOf(const fs::path& app, const std::string& program) {
    const fs::path log = app / (program + ".log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::string starts = fs::exists(log) ? ReadFile(log) : std::string();
        // Waits for a newline rather than for any text, so a first line still being written is not
        // returned early. Past the deadline whatever is there is returned.
        if (starts.find('\n') != std::string::npos || std::chrono::steady_clock::now() > deadline)
            return starts;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int StartsOfRun(const fs::path& app, const std::string& program, const std::string& runTag) {
    const fs::path runs = app / (program + ".runs");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int count = 0;
        if (fs::exists(runs)) {
            std::istringstream lines(ReadFile(runs));
            for (std::string line; std::getline(lines, line);) count += line == runTag;
        }
        // Returns at the first sighting, so a further start that is recorded later is not in the
        // count.
        if (count > 0 || std::chrono::steady_clock::now() > deadline) return count;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vlto::test
