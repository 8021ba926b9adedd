// The programs of an installed application, for the suites that start the updater as a
// child process: a copy of the updater under test, and the recorder stand-ins for the
// main program and the update interface beside it.
#pragma once

#include "support/child_process.hpp"

#include <boost/filesystem/path.hpp>

#include <map>
#include <string>

namespace vlto::test {

// Copies `updater` (the built vlto_updater unless told otherwise) into `app` under its own
// file name, with Ostrivan.exe and vlto_update_ui.exe as recorders. Returns the copy's path.
boost::filesystem::path InstallPrograms(const boost::filesystem::path& app,
                                        const boost::filesystem::path& updater = VLTO_UPDATER_EXE);

// Runs `program -u` with `environment` added to the test's own, and a tag of its own in
// VLTO_RUN_TAG (returned as `runTag`), which the recorders it starts write down.
ProcessResult RunUpdater(const boost::filesystem::path& program,
                         const std::map<std::string, std::string>& environment = {});

// What the recorder named `program` in `app` has logged: one line per start. The updater
// does not wait for the programs it starts, so this waits up to ten seconds for a first
// line; it is empty when none came.
std::string StartsOf(const boost::filesystem::path& app, const std::string& program);

// How many times the run tagged `runTag` started the recorder named `program` in `app`.
// The updater does not wait for the programs it starts, so this waits up to thirty seconds
// for a first start of that run; 0 when none came.
int StartsOfRun(const boost::filesystem::path& app, const std::string& program,
                const std::string& runTag);

}  // namespace vlto::test
