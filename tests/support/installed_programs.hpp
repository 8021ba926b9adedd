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

// Runs `program -u` with `environment` added to the test's own.
ProcessResult RunUpdater(const boost::filesystem::path& program,
                         const std::map<std::string, std::string>& environment = {});

// What the recorder named `program` in `app` has logged: one line per start. The updater
// does not wait for the programs it starts, so this waits up to ten seconds for a first
// line; it is empty when none came.
std::string StartsOf(const boost::filesystem::path& app, const std::string& program);

}  // namespace vlto::test
