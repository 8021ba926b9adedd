// vlto_updater: finishes the self-update of the application installed in this program's
// directory, then hands over to the application. Started as "vlto_updater -u...".
// It prints nothing and asks nothing; whenever it runs to its end its exit code is 0.
#include "launcher/trace_line.hpp"
#include "platform/platform.hpp"
#include "update/file_updater.hpp"
#include "update/own_names.hpp"
#include "update/pass_files.hpp"

namespace {

namespace fs = boost::filesystem;
namespace platform = vlto::platform;

const wchar_t kUpdateInterfaceTitle[] = L"Velto_Update";
// The update interface is told where it was started from; the text is fixed, and the
// updater's own argument follows it directly.
const char kUpdateInterfaceArguments[] = "-i 2014071600+";
// "当前路径是%s" ("the current path is %s") in code page 936.
const char kCurrentPathMessage[] = "\xB5\xB1\xC7\xB0\xC2\xB7\xBE\xB6\xCA\xC7%s";

#define VLTO_TRACE(message, argument) \
    platform::Trace(vlto::launcher::FormatTraceLine(message, argument, __FILE__, __LINE__).c_str())

// Only an argument that starts with exactly "-u" asks for an update.
bool AsksForUpdate(const platform::NativeString& argument) {
    return argument.size() >= 2 && argument[0] == '-' && argument[1] == 'u';
}

}  // namespace

int main(int argc, char** argv) {
    platform::DetachOwnConsole();
    platform::InitializePaths();
    const platform::Invocation invocation = platform::ReadInvocation(argc, argv);
    if (invocation.arguments.empty()) return 0;
    const platform::NativeString& argument = invocation.arguments.front();
    if (!AsksForUpdate(argument)) return 0;

    // An empty directory (the program was started by its bare name) makes every path
    // below relative to the working directory.
    const fs::path applicationDirectory = invocation.program.parent_path();
    const fs::path updateInterface = applicationDirectory / vlto::update::kUpdateInterfaceName;

    // The lock comes first: an updater that cannot hold it leaves the update interface
    // running and changes nothing. It stays held, with the updater, until the next
    // program has been started.
    vlto::update::FileUpdater updater(applicationDirectory);
    // Held elsewhere: the updater already at work will start the next program itself,
    // once. Not to be taken at all (a lock file of this user's that it may not write): no
    // pass, since whoever can make it so could otherwise run one pass over another. What
    // another user puts at the name is replaced, never waited for.
    if (updater.Lock().failed()) return 0;

    // Best effort: an interface still running keeps its files open, and the pass moves a
    // file that is in use aside as it moves any other.
    vlto::update::IgnoreOutcome(
        platform::TerminateUpdateInterface(updateInterface, kUpdateInterfaceTitle));

    VLTO_TRACE(kCurrentPathMessage, applicationDirectory.string());

    const int result = updater.Update();
    if (result == vlto::update::kAnotherPassRunning) return 0;
    // Starting the next program is the updater's last act: should it fail, there is nobody
    // left to tell, and the exit code stays 0.
    if (result == vlto::update::kUpdateCompleted) {
        // Best effort: what stays of the staging directory the next pass sweeps.
        vlto::update::IgnoreOutcome(vlto::update::RemoveStagingDirectory(
            applicationDirectory / vlto::update::kStagingDirectoryName));
        vlto::update::IgnoreOutcome(
            platform::StartProgram(applicationDirectory / vlto::update::kMainProgramName, {}));
    } else if (result == vlto::update::kReleaseDeferred) {
        // The installed release stays and goes on running. The update interface would
        // find the same release again at once and start this program over and over.
        vlto::update::IgnoreOutcome(
            platform::StartProgram(applicationDirectory / vlto::update::kMainProgramName, {}));
    } else {
        // Nothing to apply, a manifest that cannot be read or a release that could not be
        // applied (with every file as it was and the manifest kept): the update interface takes
        // over again with the argument exactly as this program received it.
        vlto::update::IgnoreOutcome(platform::StartProgram(
            updateInterface, fs::path(kUpdateInterfaceArguments).native() + argument));
    }
    return 0;
}
