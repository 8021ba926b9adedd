// What a crash leaves behind. vlto_updater_crashing is the updater with its system calls
// wrapped (tests/crash/crashing_calls.cpp): it logs every call and kills itself with
// SIGKILL at the call it is told. One full pass is logged first; then, for every call of
// that pass in turn, a fresh copy of the same application directory is updated by the
// crashing program until it dies at that call, and the directory is checked:
//   - every listed installed file holds either its complete old or its complete new
//     content, and every backup there is holds the old content;
//   - the manifest is still there unless its deletion had happened;
// then the real vlto_updater runs on it with the server gone, and must leave the release
// whole: every file old or every file new, never a mix, with nothing of the commit left
// over; and then it runs again with the server back and must finish the update: every
// file new, the manifest gone, the main program started.
//
// The same application directory is also updated once under strace, to see that each
// temporary file reaches the disk before it is renamed into place and its directory right
// after.
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/installed_programs.hpp"
#include "support/mounted_tmpfs.hpp"
#include "support/named_cases.hpp"
#include "support/system_tools.hpp"
#include "update/sha256.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace vlto::test {
namespace {

struct ListedFile {
    std::wstring entry;      // as the manifest lists it
    std::string file;        // where it is installed, `/`-separated
    std::size_t oldSize;     // 0: not installed before the pass
    std::size_t newSize;
};

// Sizes differ between old and new, and every file is larger than a copy buffer, so a
// file cut short or mixed from both versions never passes for either.
const ListedFile kListed[] = {
    {L"a.dll", "a.dll", 150000, 190000},
    {L"data.pak", "data.pak", 90000, 40000},
    {L"plugins\\p.dll", "plugins/p.dll", 60000, 70000},
    {L"added/new.dat", "added/new.dat", 0, 50000},
};

// Recognisable text of exactly `size` bytes: every line names the file, its version and
// the line's number.
std::string Content(const std::string& file, const std::string& version, std::size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += file + " " + version + " line " + std::to_string(line) + "\n";
    text.resize(size);
    return text;
}

std::string OldContent(const ListedFile& f) { return Content(f.file, "old", f.oldSize); }
std::string NewContent(const ListedFile& f) { return Content(f.file, "new", f.newSize); }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Describe(const std::optional<std::string>& content, const ListedFile& f) {
    if (!content) return "missing";
    if (f.oldSize != 0 && *content == OldContent(f)) return "old";
    if (*content == NewContent(f)) return "new";
    return std::to_string(content->size()) + " bytes of neither version";
}

// The calls the crashing program made in one run, with the application directory's path
// written as APP so that runs in different directories compare equal.
std::vector<std::string> CallLog(const fs::path& log, const fs::path& app) {
    if (!fs::exists(log)) return {};
    std::string text = ReadFile(log);
    boost::algorithm::replace_all(text, app.string(), "APP");
    return Lines(text);
}

// Removes one run's directory. The programs the run started (the main program or the
// update interface) may still be writing their logs there, so a removal that meets a file
// made meanwhile is repeated until they have ended.
void RemoveRun(const fs::path& run) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        boost::system::error_code error;
        fs::remove_all(run, error);
        if (!error) return;
        if (std::chrono::steady_clock::now() >= giveUp) {
            ADD_FAILURE() << "cannot remove " << run << ": " << error.message();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class CrashConsistencyTest : public ::testing::Test {
protected:
    // The application directory every run starts from: installed files, the manifest, a
    // copy of each updater, and the release on the server.
    void SetUp() override {
        for (const ListedFile& f : kListed) {
            if (f.oldSize != 0) dir.Install(f.file, OldContent(f));
            dir.Publish(f.file, NewContent(f));
            entries.push_back(f.entry);
        }
        dir.WriteManifest(dir.BaseUrl(), entries);
        InstallPrograms(dir.app());
        InstallPrograms(dir.app(), VLTO_CRASHING_UPDATER_EXE);
    }

    // A fresh copy of the starting directory, for one run.
    fs::path FreshCopy() {
        const fs::path app = runs.path() / ("run" + std::to_string(++runCount)) / "app";
        fs::create_directories(app.parent_path());
        const ProcessResult copied = RunProcess({"cp", "-a", dir.app().string(), app.string()});
        if (copied.exitCode != 0) throw std::runtime_error("cp failed: " + copied.err);
        return app;
    }

    ProcessResult RunCrashing(const fs::path& app, unsigned long at, const char* mode) {
        return RunUpdater(app / "vlto_updater_crashing",
                          {{"VLTO_CRASH_LOG", (app.parent_path() / "calls.log").string()},
                           {"VLTO_CRASH_AT", std::to_string(at)},
                           {"VLTO_CRASH_MODE", mode}});
    }

    // The calls of one whole pass, with nothing killed.
    std::vector<std::string> FullPass() {
        const fs::path app = FreshCopy();
        const ProcessResult run = RunCrashing(app, 0, "before");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        for (const ListedFile& f : kListed)
            EXPECT_EQ(Describe(ContentOf(Under(app, f.file)), f), "new") << f.file;
        return CallLog(app.parent_path() / "calls.log", app);
    }

    // Everything wrong with the directory after a crash at call `at` (1-based) of
    // `calls`; `halfway` when the call was cut off in the middle.
    std::vector<std::string> CheckAfterCrash(const fs::path& app, const std::vector<std::string>& calls,
                                             std::size_t at, bool halfway) {
        std::vector<std::string> faults;
        const std::vector<std::string> done(calls.begin(), calls.begin() + (at - 1));
        const auto happened = [&](const std::string& call) {
            return std::find(done.begin(), done.end(), call) != done.end();
        };
        // Until the first rename, nothing installed has changed: a crash while downloading
        // or copying leaves the application wholly as it was.
        const bool renamedAny = std::any_of(done.begin(), done.end(), [](const std::string& call) {
            return call.rfind("Rename\t", 0) == 0 || call.rfind("KeepAside\t", 0) == 0;
        });
        for (const ListedFile& f : kListed) {
            const std::string installed = Describe(ContentOf(Under(app, f.file)), f);
            if (!renamedAny && installed != (f.oldSize != 0 ? "old" : "missing"))
                faults.push_back(f.file + " is " + installed + " before any rename");
            const bool complete = installed == "new" || installed == "old" ||
                                  (installed == "missing" && f.oldSize == 0);
            if (!complete) faults.push_back(f.file + " is " + installed);

            // Backups are the old files themselves, moved once the release stands.
            const fs::path backup = Under(app / "update_backup", f.file);
            if (fs::exists(backup)) {
                const std::string kept = Describe(ContentOf(backup), f);
                if (f.oldSize == 0) faults.push_back(f.file + " has a backup");
                else if (kept != "old") faults.push_back("the backup of " + f.file + " is " + kept);
            }
        }
        const bool manifestGone = happened("Remove\tAPP/update_self");
        if (fs::exists(app / "update_self") == manifestGone)
            faults.push_back(manifestGone ? "the manifest outlived its deletion"
                                          : "the manifest went before the pass ended");
        return faults;
    }

    // Everything wrong with the directory once the real updater has run on it with the
    // server gone: the commit a crash cut short is finished or undone all the same, so
    // that the release is wholly there or wholly not, with nothing of it left over.
    std::vector<std::string> CheckWholeWithTheServerGone(const fs::path& app) {
        std::vector<std::string> faults;
        dir.server().SetRules(R"({"update_index": {"status": 503, "body": "gone"}})");
        const ProcessResult rerun = RunUpdater(app / "vlto_updater");
        dir.server().SetRules("{}");
        if (rerun.exitCode != 0)
            faults.push_back("the run without a server ended with " + std::to_string(rerun.exitCode));
        std::set<std::string> versions;
        for (const ListedFile& f : kListed) {
            const std::string installed = Describe(ContentOf(Under(app, f.file)), f);
            versions.insert(installed == "missing" ? "old" : installed);
            for (const char* suffix : {"up", "old"}) {
                if (fs::exists(fs::symlink_status(Under(app, f.file + suffix))))
                    faults.push_back(f.file + suffix + " is left over");
            }
        }
        if (versions.size() != 1) {
            std::string mix;
            for (const ListedFile& f : kListed)
                mix += " " + f.file + " " + Describe(ContentOf(Under(app, f.file)), f);
            faults.push_back("a mix of versions without the server:" + mix);
            return faults;
        }
        const bool applied = *versions.begin() == "new";
        for (const char* name : {"update_journal", "update_committed"}) {
            if (fs::exists(app / name)) faults.push_back(std::string(name) + " is left over");
        }
        if (fs::exists(app / "update_sequence") != applied)
            faults.push_back(applied ? "the release is not recorded" : "a release not applied is recorded");
        // The release record names the keys that signed the installed release: an undone
        // commit must not leave its own signers there beside the sequence of before.
        const fs::path record = app / "update_release_record";
        const std::string recorded = fs::exists(record) ? ReadFile(record) : std::string();
        if (applied != (recorded.find("\nsigned-by ") != std::string::npos))
            faults.push_back(applied ? "the release's signers are not recorded"
                                     : "the signers of a release not applied are recorded");
        for (const ListedFile& f : kListed) {
            if (f.oldSize == 0) continue;
            const fs::path backup = Under(app / "update_backup", f.file);
            if (applied && Describe(ContentOf(backup), f) != "old")
                faults.push_back("the backup of " + f.file + " is " + Describe(ContentOf(backup), f));
            if (!applied && fs::exists(backup))
                faults.push_back(f.file + " has a backup of a release not applied");
        }
        return faults;
    }

    // Everything wrong with the directory once the real updater has run again.
    std::vector<std::string> CheckAfterRerun(const fs::path& app, bool manifestWasThere) {
        std::vector<std::string> faults;
        const ProcessResult rerun = RunUpdater(app / "vlto_updater");
        if (rerun.exitCode != 0)
            faults.push_back("the rerun ended with " + std::to_string(rerun.exitCode) +
                             " (signal " + std::to_string(rerun.signal) + ")");
        for (const ListedFile& f : kListed) {
            const std::string installed = Describe(ContentOf(Under(app, f.file)), f);
            if (installed != "new") faults.push_back(f.file + " is " + installed + " after the rerun");
            if (f.oldSize == 0) continue;
            // A rerun leaves a file the crashed run had already replaced as it is, so the
            // backup keeps the version before the update in every case.
            const std::string kept = Describe(ContentOf(Under(app / "update_backup", f.file)), f);
            if (kept != "old")
                faults.push_back("the backup of " + f.file + " is " + kept + " after the rerun");
        }
        if (fs::exists(app / "update_self")) faults.push_back("the manifest is still there");
        // With the manifest still there the rerun completes a pass and starts the main
        // program; without one it hands over to the update interface.
        // Counted by the rerun's own tag: a start of an earlier run may land in the same
        // log after this run has ended.
        const int started =
            StartsOfRun(app, manifestWasThere ? "Ostrivan.exe" : "vlto_update_ui.exe", rerun.runTag);
        if (started != 1)
            faults.push_back(std::string(manifestWasThere ? "the main program" : "the update interface") +
                             " was started " + std::to_string(started) + " times");
        return faults;
    }

    // The failures recorded in this test so far, so that each run can tell its own.
    static int FailuresSoFar() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    }

    struct Tally {
        int runs = 0;
        int kept = 0;
    };

    // Kills a run at call `at`, checks both promises, and counts the run.
    void CrashAt(const std::vector<std::string>& calls, std::size_t at, bool halfway, Tally& tally) {
        SCOPED_TRACE((halfway ? "halfway through call " : "before call ") + std::to_string(at) +
                     " of the full pass: " + calls[at - 1]);
        const int failuresBefore = FailuresSoFar();
        const fs::path app = FreshCopy();
        const ProcessResult run = RunCrashing(app, at, halfway ? "during" : "before");
        ++tally.runs;
        EXPECT_EQ(run.signal, SIGKILL) << "exit code " << run.exitCode << "\n" << run.err;
        const std::vector<std::string> logged = CallLog(app.parent_path() / "calls.log", app);
        // Small files are copied in the order their transfers end, which varies from run to
        // run, and a cut transfer lets those already on their way end: the run's calls must
        // all be calls of the full pass, and it died at its own call `at` or, cut halfway,
        // once the transfers on their way had ended.
        std::vector<std::string> made = logged;
        std::vector<std::string> full = calls;
        std::sort(made.begin(), made.end());
        std::sort(full.begin(), full.end());
        EXPECT_TRUE(std::includes(full.begin(), full.end(), made.begin(), made.end()))
            << "the run made calls the full pass does not make" << [&] {
                   std::vector<std::string> extra;
                   std::set_difference(made.begin(), made.end(), full.begin(), full.end(),
                                       std::back_inserter(extra));
                   std::string text;
                   for (const std::string& call : extra) text += "\n  " + call;
                   return text;
               }();
        if (halfway) {
            EXPECT_GE(logged.size(), at) << "the run ended before its call " << at;
        } else {
            EXPECT_EQ(logged.size(), at) << "the run did not die at its call " << at;
        }
        ASSERT_FALSE(logged.empty());

        // What this run did is judged by its own log: the call it died at is its last.
        std::vector<std::string> faults = CheckAfterCrash(app, logged, logged.size(), halfway);
        const std::vector<std::string> whole = CheckWholeWithTheServerGone(app);
        faults.insert(faults.end(), whole.begin(), whole.end());
        const bool manifestWasThere = fs::exists(app / "update_self");
        const std::vector<std::string> afterRerun = CheckAfterRerun(app, manifestWasThere);
        faults.insert(faults.end(), afterRerun.begin(), afterRerun.end());
        for (const std::string& fault : faults) ADD_FAILURE() << fault;
        if (FailuresSoFar() == failuresBefore) ++tally.kept;
        RemoveRun(app.parent_path());
    }

    AppDirectory dir;
    std::vector<std::wstring> entries;
    TempDirectory runs{"vlto-crash"};
    int runCount = 0;
};

// The full pass makes the calls it should, in the order it should: this is what the
// enumeration below walks through, so it had better be the whole pass.
TEST_F(CrashConsistencyTest, FullPassMakesTheExpectedCalls) {
    const std::vector<std::string> all = FullPass();
    // The status queries, the directory listings, the containment checks and the
    // directories made come between the steps below, as many as the pass needs; the steps
    // are checked without them.
    const auto isCall = [&](const std::string& line, const std::string& name) {
        return line.rfind(name + "\t", 0) == 0;
    };
    std::vector<std::string> calls;
    for (const std::string& call : all) {
        if (!isCall(call, "QueryFile") && !isCall(call, "StaysInside") &&
            !isCall(call, "MakeDirectories") && !isCall(call, "ListDirectory")) {
            calls.push_back(call);
        }
    }
    ASSERT_FALSE(calls.empty());
    // The walk of the roots makes the staging directory with its folder for roots.
    const auto made = std::find_if(all.begin(), all.end(), [&](const std::string& call) {
        return call == "MakeDirectories\tAPP/update" ||
               call.rfind("MakeDirectories\tAPP/update/", 0) == 0;
    });
    EXPECT_LT(made, std::find_if(all.begin(), all.end(), [&](const std::string& call) {
                  return isCall(call, "Download");
              })) << "the staging directory is made before the first download";
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string& call) {
        return call == "StaysInside\tAPP\tAPP/plugins";
    })) << "the containment of an entry's directory is checked through the table";
    EXPECT_EQ(calls.front(), "TerminateUpdateInterface\tAPP/vlto_update_ui.exe");
    EXPECT_EQ(calls[1], "Trace");
    EXPECT_EQ(calls[calls.size() - 6], "Remove\tAPP/update_self.pass");
    EXPECT_EQ(calls[calls.size() - 5], "Remove\tAPP/update_self");
    EXPECT_EQ(calls[calls.size() - 4], "WriteNewFile\tAPP/update_report.new");
    EXPECT_EQ(calls[calls.size() - 3], "Replace\tAPP/update_report.new\tAPP/update_report");
    EXPECT_EQ(calls[calls.size() - 2], "RemoveTree\tAPP/update");
    EXPECT_EQ(calls.back(), "StartProgram\tAPP/Ostrivan.exe");
    // The pass reads its own copy of the manifest; then asks for the next root, which this
    // release does not have; then the release index and its signature, once; then it downloads every file and copies each beside its installed
    // name, checked as it is read back; one barrier for all the copies; the journal; per
    // file, the installed file kept aside (when there is one) and the copy renamed in; one
    // flush for each directory that received a file; the release's sequence number; the
    // journal's rename, the commit point; the old files moved to the backups; the journal
    // goes; the copy of the manifest goes, then the manifest; the report; then the staging
    // directory.
    EXPECT_EQ(calls[2], "Copy\tAPP/update_self\tAPP/update_self.pass");
    EXPECT_EQ(calls[3], "Download\t" + dir.server().Url("update_roots/1") +
                            "\tAPP/update/update_roots/1");
    EXPECT_EQ(calls[4], "Download\t" + dir.server().Url("update_index") + "\tAPP/update/update_index");
    EXPECT_EQ(calls[5], "Download\t" + dir.server().Url("update_index.minisig") +
                            "\tAPP/update/update_index.minisig");
    const auto at = [&](const std::string& call) {
        const auto found = std::find(calls.begin(), calls.end(), call);
        EXPECT_NE(found, calls.end()) << "no call " << call;
        return found;
    };
    const auto count = [&](const std::string& name) {
        return std::count_if(calls.begin(), calls.end(),
                             [&](const std::string& call) { return call.rfind(name + "\t", 0) == 0; });
    };
    const auto firstOf = [&](const std::string& name) {
        return std::find_if(calls.begin() + 3, calls.end(),
                            [&](const std::string& call) { return call.rfind(name + "\t", 0) == 0; });
    };
    const auto lastOf = [&](const std::string& name) {
        auto last = calls.end();
        for (auto it = calls.begin() + 3; it != calls.end(); ++it)
            if (it->rfind(name + "\t", 0) == 0) last = it;
        return last;
    };
    std::size_t installedBefore = 0;
    std::set<std::string> directories;
    for (const ListedFile& f : kListed) {
        installedBefore += f.oldSize != 0 ? 1 : 0;
        directories.insert(Under(fs::path("APP"), f.file).parent_path().generic_string());
    }
    EXPECT_EQ(count("Download"), 3 + static_cast<long>(std::size(kListed)));
    EXPECT_EQ(count("Rename"), static_cast<long>(std::size(kListed)));
    EXPECT_EQ(count("KeepAside"), static_cast<long>(installedBefore));
    const auto barrier = firstOf("MakeDurable");
    ASSERT_NE(barrier, calls.end());
    // The journal is written twice: with every temporary name before the first copy, and
    // with the names kept aside before the first rename.
    const auto prepared = at("Replace\tAPP/update_journal.new\tAPP/update_journal");
    EXPECT_LT(prepared, firstOf("Copy")) << "a copy before the journal names it";
    const auto journal = std::find(prepared + 1, calls.end(),
                                   "Replace\tAPP/update_journal.new\tAPP/update_journal");
    ASSERT_NE(journal, calls.end()) << "the journal is not written again before the renames";
    const auto record = at("Replace\tAPP/update_sequence.new\tAPP/update_sequence");
    const auto commitPoint = at("Move\tAPP/update_journal\tAPP/update_committed");
    EXPECT_LT(lastOf("Download"), firstOf("Copy")) << "a copy before the last download";
    EXPECT_LT(lastOf("Copy"), barrier) << "a copy after the barrier";
    EXPECT_LT(barrier, journal);
    EXPECT_LT(journal, firstOf("KeepAside")) << "a file kept aside before the journal";
    EXPECT_LT(journal, firstOf("Rename")) << "a rename before the journal";
    // A journal undoes what follows it only once its name is on disk too: each writing is
    // followed by a flush of the application directory before the first change it covers.
    const auto flushOfApp = [&](auto from, auto to) {
        return std::find(from, to, std::string("FlushDirectory\tAPP"));
    };
    EXPECT_NE(flushOfApp(prepared + 1, firstOf("Copy")), firstOf("Copy"))
        << "the first journal is not flushed before the first copy";
    EXPECT_NE(flushOfApp(journal + 1, firstOf("KeepAside")), firstOf("KeepAside"))
        << "the journal is not flushed before the first file is kept aside";
    for (const std::string& directory : directories) {
        const auto flush = std::find(lastOf("Rename"), record, "FlushDirectory\t" + directory);
        EXPECT_NE(flush, record) << "no flush of " << directory << " before the release is recorded";
    }
    EXPECT_LT(record, commitPoint);
    EXPECT_LT(commitPoint, firstOf("Move") + 1) << "a backup moved before the commit point";
    // The commit point reaches the disk before the first old file leaves its kept name:
    // a journal brought back by a power cut could not undo the release once that has.
    const auto firstBackup = std::find_if(commitPoint + 1, calls.end(), [](const std::string& call) {
        return call.rfind("Move\t", 0) == 0;
    });
    ASSERT_NE(firstBackup, calls.end()) << "no old file moved to its backup";
    EXPECT_NE(flushOfApp(commitPoint + 1, firstBackup), firstBackup)
        << "the commit point is not flushed before the first backup is moved";
    EXPECT_LT(at("Remove\tAPP/update_committed"), at("Remove\tAPP/update_self"));
    for (const std::string& call : all) std::cout << "  " << call << "\n";
}

// One pass at a time holds for the launcher's steps too: the lock is taken before the
// update interface is closed and held until the next program has been started, so no
// second updater can start a pass while the staging directory goes or the program starts.
TEST_F(CrashConsistencyTest, TheLockIsHeldFromBeforeTheInterfaceClosesUntilTheNextProgramStarts) {
    const fs::path app = FreshCopy();
    const fs::path log = app.parent_path() / "calls.log";
    const ProcessResult run = RunUpdater(app / "vlto_updater_crashing",
                                         {{"VLTO_CRASH_LOG", log.string()},
                                          {"VLTO_CRASH_PROBE_LOCK", "1"}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> probes;
    for (const std::string& line : Lines(ReadFile(log)))
        if (line.rfind("LockProbe\t", 0) == 0) probes.push_back(line);
    EXPECT_EQ(probes, (std::vector<std::string>{"LockProbe\tTerminateUpdateInterface\theld",
                                                "LockProbe\tRemoveTree\theld",
                                                "LockProbe\tStartProgram\theld"}));
}

TEST_F(CrashConsistencyTest, KilledBeforeEachCallOfThePass) {
    const std::vector<std::string> calls = FullPass();
    ASSERT_FALSE(calls.empty());
    Tally tally;
    for (std::size_t at = 1; at <= calls.size(); ++at) CrashAt(calls, at, false, tally);
    std::cout << "killed before each of " << calls.size() << " calls: " << tally.kept << " of "
              << tally.runs << " runs kept both promises\n";
    RecordProperty("calls", static_cast<int>(calls.size()));
    RecordProperty("kept_both_promises", tally.kept);
}

TEST_F(CrashConsistencyTest, KilledHalfwayThroughEachCopyAndDownload) {
    const std::vector<std::string> calls = FullPass();
    ASSERT_FALSE(calls.empty());
    Tally tally;
    for (std::size_t at = 1; at <= calls.size(); ++at) {
        if (calls[at - 1].rfind("Copy\t", 0) == 0 || calls[at - 1].rfind("Download\t", 0) == 0 ||
            calls[at - 1].rfind("WriteNewFile\t", 0) == 0 ||
            calls[at - 1].rfind("RemoveTree\t", 0) == 0)
            CrashAt(calls, at, true, tally);
    }
    EXPECT_GT(tally.runs, 0);
    std::cout << "killed halfway through each of " << tally.runs << " copies and downloads: "
              << tally.kept << " of " << tally.runs << " runs kept both promises\n";
    RecordProperty("cut_calls", tally.runs);
    RecordProperty("kept_both_promises", tally.kept);
}

// ---------------------------------------------------------------------------------------
// Recovery over a directory that changed after the crash.
//
// A pass is killed at one of its calls, which leaves its journal; then the directory
// changes the way another program, the user, or a recovery cut short could change it; then
// the real updater runs with the server gone, and what its recovery did is checked.

struct ChangedAfterCrash {
    const char* name;
    // The call of the full pass the crashed run dies before.
    const char* diesBefore;
    // Changes the application directory; `outside` is an empty directory beside it.
    std::function<void(const fs::path& app, const fs::path& outside)> change;
    // What is wrong once the updater has run on it: nothing, or the faults.
    std::function<std::vector<std::string>(const fs::path& app, const fs::path& outside,
                                           const std::string& report)>
        check;
};

VLTO_PRINTS_ITS_NAME(ChangedAfterCrash)

std::vector<std::string> FaultsUnless(bool holds, const std::string& fault) {
    return holds ? std::vector<std::string>{} : std::vector<std::string>{fault};
}

// Every file renamed in, so that the undo has something to do for each.
constexpr const char kAfterTheRenames[] = "FlushDirectory\tAPP/plugins";

const ChangedAfterCrash kChangedAfterCrash[] = {
    // plugins/ is moved out and a link to it takes its place. The journal lies in a
    // directory others may write: its undo moves nothing through the link, and says why
    // the commit cannot be undone.
    {"ALinkLeadingOutIsNotFollowed", kAfterTheRenames,
     [](const fs::path& app, const fs::path& outside) {
         fs::rename(app / "plugins", outside / "plugins");
         fs::create_symlink(outside / "plugins", app / "plugins");
     },
     [](const fs::path& app, const fs::path& outside, const std::string& report) {
         std::vector<std::string> faults;
         const ListedFile& plugin = kListed[2];
         if (Describe(ContentOf(outside / "plugins" / "p.dll"), plugin) != "new" ||
             Describe(ContentOf(outside / "plugins" / "p.dllold"), plugin) != "old")
             faults.push_back("the files behind the link were moved");
         if (!fs::exists(app / "update_journal")) faults.push_back("the journal went unapplied");
         if (report.find("failed\trecovery\t") == std::string::npos ||
             report.find("a link leads out of the application directory") == std::string::npos)
             faults.push_back("the report does not say that a link leads out");
         return faults;
     }},
    // The file the release added is gone already, as a recovery cut after its removal
    // leaves it: nothing is left to remove, and the undo completes.
    {"AnAddedFileAlreadyGoneIsNoFailure", kAfterTheRenames,
     [](const fs::path& app, const fs::path&) { fs::remove(app / "added" / "new.dat"); },
     [](const fs::path& app, const fs::path&, const std::string& report) {
         std::vector<std::string> faults = FaultsUnless(!fs::exists(app / "update_journal"),
                                                        "the undo did not complete");
         if (report.find("\trecovery\t") != std::string::npos) faults.push_back("the undo failed: " + report);
         for (const ListedFile& f : kListed) {
             const std::string installed = Describe(ContentOf(Under(app, f.file)), f);
             if (installed != (f.oldSize != 0 ? "old" : "missing"))
                 faults.push_back(f.file + " is " + installed);
         }
         return faults;
     }},
    // The record holds a number this commit did not write: it is not the commit's to put
    // back, and stays as it is.
    {"ARecordTheCommitDidNotWriteStays", "WriteNewFile\tAPP/update_sequence.new",
     [](const fs::path& app, const fs::path&) { WriteFile(app / "update_sequence", "7\n"); },
     [](const fs::path& app, const fs::path&, const std::string&) {
         return FaultsUnless(fs::exists(app / "update_sequence") && ReadFile(app / "update_sequence") == "7\n",
                             "the record was changed");
     }},
};

class RecoveryAfterAChange : public CrashConsistencyTest,
                             public ::testing::WithParamInterface<ChangedAfterCrash> {};

TEST_P(RecoveryAfterAChange, UndoesOnlyWhatIsItsOwn) {
    const ChangedAfterCrash& c = GetParam();
    const std::vector<std::string> calls = FullPass();
    const auto renamed = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.rfind("Rename\t", 0) == 0;
    });
    const auto at = std::find(renamed, calls.end(), std::string(c.diesBefore));
    ASSERT_NE(at, calls.end()) << "the full pass makes no call " << c.diesBefore;
    const fs::path app = FreshCopy();
    const ProcessResult crashed = RunCrashing(app, static_cast<unsigned long>(at - calls.begin()) + 1, "before");
    ASSERT_EQ(crashed.signal, SIGKILL) << crashed.err;
    const std::vector<std::string> logged = CallLog(app.parent_path() / "calls.log", app);
    ASSERT_FALSE(logged.empty());
    ASSERT_EQ(logged.back(), c.diesBefore) << "the run died at another call than the full pass's";
    ASSERT_TRUE(fs::exists(app / "update_journal"));

    const fs::path outside = app.parent_path() / "outside";
    fs::create_directories(outside);
    c.change(app, outside);
    dir.server().SetRules(R"({"update_index": {"status": 503, "body": "gone"}})");
    const ProcessResult rerun = RunUpdater(app / "vlto_updater");
    dir.server().SetRules("{}");
    ASSERT_EQ(rerun.exitCode, 0) << rerun.err;
    const std::string report = fs::exists(app / "update_report") ? ReadFile(app / "update_report") : "";
    for (const std::string& fault : c.check(app, outside, report)) ADD_FAILURE() << fault << "\n" << report;
}

INSTANTIATE_TEST_SUITE_P(Changes, RecoveryAfterAChange, ::testing::ValuesIn(kChangedAfterCrash), CaseName());

// ---------------------------------------------------------------------------------------
// Killed at each file call of the C library.
//
// The real vlto_updater with crash/file_call_interposer.cpp preloaded, which counts every
// call of the C library that creates, writes, flushes, truncates, renames, removes or
// closes a file or makes a directory, and kills the process at the k-th, for k = 1, 2, ...
// until a run gets through its pass. Unlike the call table's points above this stops the
// updater inside a platform call too: between the flush of a replacement and its rename,
// between two writes of a download or a copy, between creating a file and writing it.

ProcessResult RunInterposed(const fs::path& app, std::size_t killAt, const fs::path& log = {}) {
    std::map<std::string, std::string> environment{
        {"LD_PRELOAD", VLTO_FILE_CALL_INTERPOSER},
        {"VLTO_KILL_AT_CALL", std::to_string(killAt)},
        // A sanitizer build wants its own run-time first; the interposer only forwards.
        {"ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                             ":verify_asan_link_order=0"}};
    if (!log.empty()) environment["VLTO_FILE_CALL_LOG"] = log.string();
    return RunUpdater(app / "vlto_updater", environment);
}

// The kill points are shared among shards that ctest runs side by side: shard k takes the
// calls k + 1, k + 1 + kShards, ... until a run gets through its pass.
constexpr int kFileCallShards = 4;

class KilledAtEachFileCall : public CrashConsistencyTest, public ::testing::WithParamInterface<int> {};

TEST_P(KilledAtEachFileCall, OfTheCLibrary) {
    const int shard = GetParam();
    // One pass without a kill, to see which calls there are; the count varies a little
    // from run to run (a download writes what each read from the network brought).
    if (shard == 0) {
        const fs::path app = FreshCopy();
        const fs::path log = app.parent_path() / "file_calls.log";
        const ProcessResult run = RunInterposed(app, 0, log);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        for (const ListedFile& f : kListed)
            ASSERT_EQ(Describe(ContentOf(Under(app, f.file)), f), "new") << f.file;
        std::map<std::string, int> kinds;
        for (const std::string& line : Lines(ReadFile(log))) {
            const std::size_t tab = line.find('\t');
            ++kinds[line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1)];
        }
        std::cout << "one pass made " << Lines(ReadFile(log)).size() << " file calls:";
        for (const auto& [kind, count] : kinds) std::cout << " " << kind << " " << count;
        std::cout << "\n";
        for (const std::string& line : Lines(ReadFile(log))) std::cout << "  " << line << "\n";
        RemoveRun(app.parent_path());
    }

    Tally tally;
    bool completed = false;
    for (std::size_t at = 1 + shard; at <= 100000 && !completed; at += kFileCallShards) {
        SCOPED_TRACE("killed at file call " + std::to_string(at));
        const int failuresBefore = FailuresSoFar();
        const fs::path app = FreshCopy();
        const ProcessResult run = RunInterposed(app, at);
        if (run.signal == 0) {
            // The pass had fewer calls than `at`: it ran to its end.
            completed = true;
            EXPECT_EQ(run.exitCode, 0) << run.err;
            for (const ListedFile& f : kListed)
                EXPECT_EQ(Describe(ContentOf(Under(app, f.file)), f), "new") << f.file;
            EXPECT_FALSE(fs::exists(app / "update_self"));
            std::cout << "a run with the kill at call " << at << " completed its pass\n";
            break;
        }
        ++tally.runs;
        EXPECT_EQ(run.signal, SIGKILL) << run.err;

        std::vector<std::string> faults;
        bool allNew = true;
        for (const ListedFile& f : kListed) {
            const std::string installed = Describe(ContentOf(Under(app, f.file)), f);
            allNew = allNew && installed == "new";
            if (installed != "new" && installed != "old" && !(installed == "missing" && f.oldSize == 0))
                faults.push_back(f.file + " is " + installed);
        }
        if (!fs::exists(app / "update_self") && !allNew)
            faults.push_back("the manifest went before every file was new");
        const std::vector<std::string> whole = CheckWholeWithTheServerGone(app);
        faults.insert(faults.end(), whole.begin(), whole.end());
        const bool manifestWasThere = fs::exists(app / "update_self");
        const std::vector<std::string> afterRerun = CheckAfterRerun(app, manifestWasThere);
        faults.insert(faults.end(), afterRerun.begin(), afterRerun.end());
        for (const std::string& fault : faults) ADD_FAILURE() << fault;
        if (FailuresSoFar() == failuresBefore) ++tally.kept;
        RemoveRun(app.parent_path());
    }
    EXPECT_TRUE(completed) << "no run got through its pass";
    std::cout << "killed at each of " << tally.runs << " file calls: " << tally.kept << " of "
              << tally.runs << " runs kept both promises\n";
    RecordProperty("file_calls", tally.runs);
    RecordProperty("kept_both_promises", tally.kept);
}

INSTANTIATE_TEST_SUITE_P(Shard, KilledAtEachFileCall, ::testing::Range(0, kFileCallShards));

// ---------------------------------------------------------------------------------------
// Faults of the file system under the real updater, put in by the same preloaded library.

std::map<std::string, std::string> Interposed(std::map<std::string, std::string> environment) {
    environment["LD_PRELOAD"] = VLTO_FILE_CALL_INTERPOSER;
    environment["ASAN_OPTIONS"] =
        std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
        ":verify_asan_link_order=0";
    return environment;
}

// Every installed file as the release before found it, and nothing of the release left
// in the directory: the faults already recorded if not.
void ExpectNothingApplied(const fs::path& app) {
    for (const ListedFile& f : kListed) {
        const std::string installed = Describe(ContentOf(Under(app, f.file)), f);
        EXPECT_EQ(installed, f.oldSize != 0 ? "old" : "missing") << f.file;
        EXPECT_FALSE(fs::exists(Under(app / "update_backup", f.file))) << f.file;
    }
    EXPECT_FALSE(fs::exists(app / "update_sequence"));
    EXPECT_TRUE(fs::exists(app / "update_self"));
}

// The barrier's own error, as the real syncfs returns it when the disk lost a page it had
// taken: the copies it vouched for may be gone, so the release is not applied, and the
// next pass, with the disk well again, applies it.
TEST_F(CrashConsistencyTest, ABarrierTheFileSystemFailsAppliesNothing) {
    const fs::path app = FreshCopy();
    const ProcessResult run =
        RunUpdater(app / "vlto_updater", Interposed({{"VLTO_SYNCFS_ERROR", std::to_string(EIO)}}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ExpectNothingApplied(app);
    const std::string report = ReadFile(app / "update_report");
    EXPECT_NE(report.find("result 3\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\tbarrier\t"), std::string::npos) << report;
    EXPECT_NE(report.find("(system code " + std::to_string(EIO) + ")"), std::string::npos) << report;

    const ProcessResult rerun = RunUpdater(app / "vlto_updater");
    ASSERT_EQ(rerun.exitCode, 0) << rerun.err;
    for (const ListedFile& f : kListed) EXPECT_EQ(Describe(ContentOf(Under(app, f.file)), f), "new") << f.file;
}

// The barrier reaches every file system that holds a copy, however the directories fall
// among them: here plugins/ is a file system of its own, listed after two directories of
// the first one. One syncfs per file system, and the release is applied.
TEST_F(CrashConsistencyTest, TheBarrierFlushesEveryFileSystemThatHoldsACopy) {
    const fs::path app = FreshCopy();
    const std::string plugin = ReadFile(app / "plugins" / "p.dll");
    fs::remove_all(app / "plugins");
    MountedTmpfs plugins(app / "plugins", "size=8m");
    if (!plugins.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << plugins.why();
    WriteFile(app / "plugins" / "p.dll", plugin);
    const fs::path log = app.parent_path() / "file_calls.log";

    const ProcessResult run = RunUpdater(app / "vlto_updater", Interposed({{"VLTO_FILE_CALL_LOG", log.string()}}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const ListedFile& f : kListed) EXPECT_EQ(Describe(ContentOf(Under(app, f.file)), f), "new") << f.file;
    std::size_t barriers = 0;
    for (const std::string& line : Lines(ReadFile(log))) barriers += line.find("\tsyncfs\t") != std::string::npos;
    EXPECT_EQ(barriers, 2u) << "the copies lie on two file systems";
}

// The staged index is read once: its signature is checked over those bytes and they are
// parsed. Here every later reading of the staged file finds another index, which names
// content the server does not have; a pass that read it again would refuse the release.
TEST_F(CrashConsistencyTest, TheIndexIsTheTextItsSignatureWasCheckedOver) {
    const fs::path app = FreshCopy();
    std::string forged = ReadFile(dir.release() / "update_index");
    const std::string genuineDigest = update::HexDigest(update::Sha256Of(NewContent(kListed[0])));
    const std::size_t at = forged.find(genuineDigest);
    ASSERT_NE(at, std::string::npos) << forged;
    forged.replace(at, genuineDigest.size(), update::HexDigest(update::Sha256Of("planted")));
    const fs::path forgedFile = app.parent_path() / "forged_index";
    WriteFile(forgedFile, forged);

    const ProcessResult run = RunUpdater(
        app / "vlto_updater", Interposed({{"VLTO_REWRITE_ON_REOPEN", "/update/update_index"},
                                          {"VLTO_REWRITE_WITH", forgedFile.string()}}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(fs::exists(app / "update_report"));
    const std::string report = ReadFile(app / "update_report");
    EXPECT_NE(report.find("result 0\n"), std::string::npos) << report;
    for (const ListedFile& f : kListed) EXPECT_EQ(Describe(ContentOf(Under(app, f.file)), f), "new") << f.file;
    EXPECT_FALSE(fs::exists(app / "update_self"));
}

// ---------------------------------------------------------------------------------------
// The order of flushes and renames, as strace sees it.

struct TracedCall {
    std::string name;
    std::vector<std::string> arguments;  // string arguments unquoted, the rest as written
    long result = 0;
};

// Reads strace's output for one process. A call that another process interrupted comes
// as "<unfinished ...>" and "<... name resumed>" lines; the two halves are joined.
std::vector<TracedCall> ReadTrace(const std::string& text) {
    std::vector<TracedCall> calls;
    std::map<std::string, std::string> unfinished;
    std::string firstPid;
    const std::regex line(R"(^(\d+) +(.*)$)");
    const std::regex call(R"(^(\w+)\((.*)\) += (-?\d+).*$)");
    const std::regex resumed(R"(^<\.\.\. \w+ resumed>(.*)$)");
    for (const std::string& raw : Lines(text)) {
        std::smatch parts;
        if (!std::regex_match(raw, parts, line)) continue;
        const std::string pid = parts[1];
        std::string body = parts[2];
        if (firstPid.empty()) firstPid = pid;
        if (pid != firstPid) continue;  // the programs it starts
        const std::string cut = " <unfinished ...>";
        if (body.size() > cut.size() && body.compare(body.size() - cut.size(), cut.size(), cut) == 0) {
            unfinished[pid] = body.substr(0, body.size() - cut.size());
            continue;
        }
        std::smatch rest;
        if (std::regex_match(body, rest, resumed)) body = unfinished[pid] + std::string(rest[1]);
        std::smatch made;
        if (!std::regex_match(body, made, call)) continue;
        TracedCall traced{made[1], {}, std::stol(made[3])};
        // Arguments split at ", " outside quotes; names in these tests hold no quotes.
        const std::string args = made[2];
        std::string current;
        bool quoted = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == '"') {
                quoted = !quoted;
            } else if (!quoted && args.compare(i, 2, ", ") == 0) {
                traced.arguments.push_back(current);
                current.clear();
                ++i;
            } else {
                current += args[i];
            }
        }
        traced.arguments.push_back(current);
        // strace -y shows each descriptor with the path it names, "3</tmp/x/app>": a name
        // taken relative to a directory descriptor is joined to it, and every descriptor
        // is left as its number.
        const std::regex decorated(R"(^(-?\d+|AT_FDCWD)<(.*)>$)");
        const auto join = [&](std::size_t directory, std::size_t name) {
            if (traced.arguments.size() <= name) return;
            std::smatch at;
            const std::string& relative = traced.arguments[name];
            if (!relative.empty() && relative[0] != '/' &&
                std::regex_match(traced.arguments[directory], at, decorated)) {
                traced.arguments[name] = at[2].str() + "/" + relative;
            }
        };
        if (traced.name == "openat" || traced.name == "unlinkat") join(0, 1);
        if (traced.name == "renameat" || traced.name == "renameat2") {
            join(0, 1);
            join(2, 3);
        }
        for (std::string& argument : traced.arguments) {
            std::smatch at;
            if (std::regex_match(argument, at, decorated)) argument = at[1];
        }
        calls.push_back(traced);
    }
    return calls;
}

bool IsRenameOf(const TracedCall& c, const std::string& from, const std::string& to) {
    if (c.name == "rename") return c.arguments.size() == 2 && c.arguments[0] == from && c.arguments[1] == to;
    if (c.name == "renameat" || c.name == "renameat2")
        return c.arguments.size() >= 4 && c.arguments[1] == from && c.arguments[3] == to;
    return false;
}

bool IsRemovalOf(const TracedCall& c, const std::string& file) {
    if (c.name == "unlink") return !c.arguments.empty() && c.arguments[0] == file && c.result == 0;
    if (c.name == "unlinkat") return c.arguments.size() >= 2 && c.arguments[1] == file && c.result == 0;
    return false;
}

bool IsOpenOf(const TracedCall& c, const std::string& file) {
    return c.name == "openat" && c.arguments.size() >= 3 && c.arguments[1] == file && c.result >= 0;
}

bool IsFlushOf(const TracedCall& c, long fd) {
    return (c.name == "fsync" || c.name == "fdatasync") && c.arguments.size() == 1 &&
           c.arguments[0] == std::to_string(fd) && c.result == 0;
}

TEST_F(CrashConsistencyTest, TemporaryFileIsFlushedBeforeTheRenameAndItsDirectoryBeforeTheManifestGoes) {
    if (const std::string why = StraceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const fs::path app = FreshCopy();
    const fs::path trace = app.parent_path() / "strace.txt";
    const ProcessResult run = RunProcess({"strace", "-f", "-y", "-s", "4096", "-o", trace.string(), "-e",
                                          "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,openat,unlink,unlinkat",
                                          (app / "vlto_updater").string(), "-u"});
    if (run.exitCode != 0 && (!fs::exists(trace) || fs::file_size(trace) == 0))
        GTEST_SKIP() << "strace cannot trace here: " << run.err;
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::vector<TracedCall> calls = ReadTrace(ReadFile(trace));
    for (const ListedFile& f : kListed) {
        SCOPED_TRACE(f.file);
        EXPECT_EQ(Describe(ContentOf(Under(app, f.file)), f), "new");
        const std::string installed = Under(app, f.file).string();
        const std::string temporary = installed + "up";
        const std::string directory = Under(app, f.file).parent_path().string();
        const std::string manifest = (app / "update_self").string();

        const auto rename = std::find_if(calls.begin(), calls.end(), [&](const TracedCall& c) {
            return IsRenameOf(c, temporary, installed);
        });
        ASSERT_NE(rename, calls.end()) << "no rename of " << temporary;
        EXPECT_EQ(rename->result, 0);

        // The opening that wrote the temporary file, and between it and the rename a flush
        // of a descriptor of the file or a barrier over its whole file system that returned.
        const auto opened = std::find_if(std::make_reverse_iterator(rename), calls.rend(),
                                         [&](const TracedCall& c) {
                                             return IsOpenOf(c, temporary) &&
                                                    c.arguments[2].find("O_CREAT") != std::string::npos;
                                         });
        ASSERT_NE(opened, calls.rend()) << "the temporary file was never written";
        std::vector<long> descriptors{opened->result};
        for (auto c = opened.base(); c != rename; ++c)
            if (IsOpenOf(*c, temporary)) descriptors.push_back(c->result);
        const bool flushedBefore = std::any_of(opened.base(), rename, [&](const TracedCall& c) {
            return (c.name == "syncfs" && c.result == 0) ||
                   std::any_of(descriptors.begin(), descriptors.end(),
                               [&](long fd) { return IsFlushOf(c, fd); });
        });
        EXPECT_TRUE(flushedBefore) << "the temporary file was not on disk before the rename";

        // After the rename, and before the manifest that would repeat it goes, the
        // directory is opened and flushed.
        const auto manifestRemoved = std::find_if(rename + 1, calls.end(), [&](const TracedCall& c) {
            return IsRemovalOf(c, manifest);
        });
        ASSERT_NE(manifestRemoved, calls.end()) << "the manifest was not removed after the rename";
        const auto directoryOpened = std::find_if(rename + 1, manifestRemoved, [&](const TracedCall& c) {
            return IsOpenOf(c, directory) && c.arguments[2].find("O_DIRECTORY") != std::string::npos;
        });
        ASSERT_NE(directoryOpened, manifestRemoved)
            << "the directory was not opened between the rename and the manifest's removal";
        const bool flushedAfter = std::any_of(directoryOpened + 1, manifestRemoved, [&](const TracedCall& c) {
            return IsFlushOf(c, directoryOpened->result);
        });
        EXPECT_TRUE(flushedAfter) << "the directory was not flushed before the manifest was removed";
    }
}

}  // namespace
}  // namespace vlto::test
