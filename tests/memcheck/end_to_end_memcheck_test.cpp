// The real updater, once, under valgrind's memcheck: a whole pass over an installed
// application with an existing file, a new file in a new subdirectory, a file whose
// signature fails and one that is missing on the server. Any invalid read or write, use of
// an uninitialised value or leak fails the run.
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/installed_programs.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <iostream>

namespace vlto::test {
namespace {

TEST(EndToEndMemcheck, PassRunsCleanUnderMemcheck) {
    AppDirectory dir;
    dir.Install("a.dll", "a v1");
    dir.Publish("a.dll", "a v2");
    dir.Publish("new/dir/b.dat", "b v2");
    dir.Publish("c.txt", "c v2");
    WriteFile(dir.release() / "c.txt", "tampered");
    dir.WriteManifest(dir.BaseUrl(), {L"a.dll", L"new\\dir\\b.dat", L"c.txt", L"missing.txt"});
    const fs::path updater = InstallPrograms(dir.app());

    ProcessOptions options;
    options.timeout = std::chrono::seconds(300);
    const auto runUnderMemcheck = [&] {
        const ProcessResult run = RunProcess(
            {"valgrind", "--quiet", "--error-exitcode=1", "--leak-check=full",
             "--trace-children=no",
             "--suppressions=" VLTO_SOURCE_DIR "/tests/memcheck/glibc.supp", updater.string(), "-u"},
            options);
        std::cout << "under memcheck the pass took " << run.seconds << " s\n";
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "") << "memcheck reported something";
    };

    // One file tampered with: the release is undone whole, through every path a failure
    // takes.
    runUnderMemcheck();
    EXPECT_EQ(dir.Installed("a.dll"), "a v1");
    EXPECT_FALSE(dir.IsInstalled("new/dir/b.dat"));
    EXPECT_FALSE(dir.IsInstalled("c.txt"));
    EXPECT_TRUE(fs::exists(dir.manifest()));
    EXPECT_NE(ReadFile(dir.app() / "update_report").find("c.txt"), std::string::npos);

    // The file mended, the whole release goes in.
    dir.Publish("c.txt", "c v2");
    runUnderMemcheck();
    EXPECT_EQ(dir.Installed("a.dll"), "a v2") << ReadFile(dir.app() / "update_report");
    EXPECT_EQ(dir.Installed("new/dir/b.dat"), "b v2");
    EXPECT_EQ(dir.Installed("c.txt"), "c v2");
    EXPECT_FALSE(fs::exists(dir.manifest()));
    EXPECT_EQ(StartsOf(dir.app(), "Ostrivan.exe"), "\n");
}

}  // namespace
}  // namespace vlto::test
