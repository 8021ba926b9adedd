// The execute bits an installed file ends with: the built updater in a real application
// directory, a release on a loopback server whose folder has programs in it. An index that
// marks programs gives each added or replaced file the mode the release folder had; an
// index without marks leaves a replaced file its old mode, as before.
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/installed_programs.hpp"
#include "support/named_cases.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

namespace vlto::test {
namespace {

mode_t ModeOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
}

struct ModeCase {
    const char* name;
    std::optional<mode_t> installed;  // the old file's mode; none: the release adds it
    bool program;                     // the release folder's file may be run by its owner
    bool marked;                      // the index marks programs (another one makes it so)
    mode_t expected;
};
VLTO_PRINTS_ITS_NAME(ModeCase)

const ModeCase kCases[] = {
    {"AddedProgram", std::nullopt, true, true, 0755},
    {"AddedData", std::nullopt, false, true, 0644},
    {"ProgramReplacingData", 0644, true, true, 0755},
    {"DataReplacingAProgram", 0755, false, true, 0644},
    // The release's execute bit, over the old file's read and write bits.
    {"ProgramReplacingAPrivateFile", 0600, true, true, 0700},
    {"ProgramReplacingAGroupReadableFile", 0640, true, true, 0750},
    {"DataReplacingAGroupProgram", 0750, false, true, 0640},
    // An index without marks, as every release before them: the old file's mode stays.
    {"UnmarkedIndexOverAProgram", 0755, false, false, 0755},
    {"UnmarkedIndexOverData", 0640, false, false, 0640},
    {"UnmarkedIndexAddsData", std::nullopt, false, false, 0644},
};

class ExecutableFileTest : public ::testing::TestWithParam<ModeCase> {
protected:
    // The updater makes its files under the umask it inherits: one the expectations hold for.
    void SetUp() override { saved_ = ::umask(022); }
    void TearDown() override { ::umask(saved_); }

private:
    mode_t saved_ = 0;
};

TEST_P(ExecutableFileTest, TakesTheModeTheReleaseGives) {
    const ModeCase& c = GetParam();
    AppDirectory dir;
    const fs::path installed = dir.app() / "bin" / "tool";
    if (c.installed) {
        dir.Install("bin/tool", "old tool");
        fs::permissions(installed, fs::perms(*c.installed));
    }
    WriteFile(dir.release() / "bin" / "tool", "new tool");
    fs::permissions(dir.release() / "bin" / "tool", fs::perms(c.program ? 0755 : 0644));
    if (c.marked) {
        WriteFile(dir.release() / "run.sh", "#!/bin/sh\n");
        fs::permissions(dir.release() / "run.sh", fs::perms(0755));
    }
    dir.Seal(2);
    const std::string index = ReadFile(dir.release() / "update_index");
    ASSERT_EQ(index.rfind("vlto-release-index 3\n", 0) == 0, c.marked) << index;
    dir.WriteManifest(dir.BaseUrl(), {L"bin/tool"});
    const fs::path updater = InstallPrograms(dir.app());

    const ProcessResult run = RunUpdater(updater);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(dir.Installed("bin/tool"), "new tool") << ReadFile(dir.app() / "update_report");
    EXPECT_EQ(ModeOf(installed), c.expected) << std::oct << ModeOf(installed);
    // The backup is the old file itself, with the mode it had.
    if (c.installed) EXPECT_EQ(ModeOf(dir.app() / "update_backup" / "bin" / "tool"), *c.installed);
}

INSTANTIATE_TEST_SUITE_P(Release, ExecutableFileTest, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace vlto::test
