/*
 * Tries the tools by running them, and answers with an empty string for success or the reason as
 * text.
 */
#include "support/system_tools.hpp"

#include "support/child_process.hpp"

#include <exception>

namespace vlto::test {

std::string MissingTool(const std::string& program, const std::string& package) {
    bool found = false;
    try {
        // The name is passed as the shell's $0, not pasted into the script, so the shell does not
        // parse it as code. An exception from RunProcess leaves `found` false, and the tool counts
        // as missing.
        found = RunProcess({"sh", "-c", "command -v \"$0\" || test -x /usr/sbin/\"$0\"", program})
                    .exitCode == 0;
    } catch (const std::exception&) {
    }
    return found ? std::string() : program + " is not installed (Debian package " + package + ")";
}

std::string StraceUnavailable() {
    // The initializer runs once per process, on the first call; later calls return the kept
    // answer.
    static const std::string why = [] {
        if (std::string missing = MissingTool("strace", "strace"); !missing.empty()) return missing;
        try {
            const ProcessResult probe = RunProcess({"strace", "-o", "/dev/null", "true"});
            if (probe.exitCode != 0) return "strace cannot trace processes here: " + probe.err;
        } catch (const std::exception& error) {
            return std::string("cannot run strace: ") + error.what();
        }
        return std::string();
    }();
    return why;
}

std::string Chattr(const char* change, const boost::filesystem::path& target) {
    const ProcessResult run = RunProcess({"chattr", change, target.string()});
    return run.exitCode == 0 ? std::string() : "chattr " + std::string(change) + ": " + run.err;
}

}  // namespace vlto::test
