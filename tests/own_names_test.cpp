// The table of the application directory's names as a release and the documentation meet
// it: a release listing any name of the updater's, or a form derived from one, installs the
// rest and touches none of them; the table of docs/application-directory.md lists the same
// names, in the same order, with the same answer to whether a release may list them.
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/installed_programs.hpp"
#include "support/scoped_calls.hpp"
#include "support/temp_directory.hpp"
#include "update/entry_path.hpp"
#include "update/file_updater.hpp"
#include "update/own_names.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vlto::update {
[[maybe_unused]] inline void PrintTo(const DirectoryName& row, std::ostream* out) { *out << row.name; }
}  // namespace vlto::update

namespace vlto::test {
namespace {

using update::DirectoryName;
using update::kDirectoryNameCount;
using update::kDirectoryNames;
using update::NameRole;

std::vector<DirectoryName> UpdatersNames() {
    std::vector<DirectoryName> names;
    for (std::size_t i = 0; i < kDirectoryNameCount; ++i)
        if (kDirectoryNames[i].role != NameRole::kApplications) names.push_back(kDirectoryNames[i]);
    return names;
}

// The entries a release may list for one name of the updater's: the name itself (not for
// the key, which a signed release may replace), the forms the updater derives from it, the
// name as Windows also spells it, and for a directory a file under it.
std::vector<std::string> EntriesFor(const DirectoryName& name) {
    const std::string base = name.name;
    std::vector<std::string> entries;
    if (name.role == NameRole::kUpdaters) {
        entries.push_back(base);
        std::string upper = base;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        entries.push_back(upper + ". ");
    }
    if (name.directory) {
        entries.push_back(base + "/planted.dat");
        entries.push_back(base + "/inner/planted.dat");
    } else {
        entries.push_back(base + update::kNewContentSuffix);
        entries.push_back(base + update::kSetAsideSuffix);
        entries.push_back(base + update::kTemporarySuffix);
        entries.push_back(base + update::kAsideSuffix + "~3");
        entries.push_back(base + "/planted.dat");
    }
    return entries;
}

std::string CaseNameOf(const ::testing::TestParamInfo<DirectoryName>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class TheUpdatersOwnName : public ::testing::TestWithParam<DirectoryName> {};

// A release that lists them is installed without them: each is skipped and named in the
// report as the updater's own, nothing planted reaches the application directory, and the
// updater's files hold what they held. The next release installs as any other.
TEST_P(TheUpdatersOwnName, IsSkippedByARelease) {
    AppDirectory dir;
    dir.Install("update_sequence", "1\n");
    dir.Install("update_backup/a.dll", "a before");
    dir.Install("a.dll", "a old");
    const std::vector<std::string> planted = EntriesFor(GetParam());
    std::vector<std::wstring> entries;
    // First, so that the folder has a file to list even when the index leaves every
    // planted one out (update_roots/ is never indexed).
    dir.Publish("a.dll", "a new");
    for (const std::string& entry : planted) {
        // Published under the spelling a POSIX server serves; the entry keeps its own.
        std::string published = entry;
        while (!published.empty() && (published.back() == ' ' || published.back() == '.'))
            published.pop_back();
        // A release folder holds a name as a file or as a directory, not both: the other
        // entries are judged by their names alone.
        if (GetParam().directory == (entry.find('/') != std::string::npos))
            dir.Publish(published, "vendor slip\n");
        entries.push_back(fs::path(entry).wstring());
    }
    dir.Seal(5);
    entries.push_back(L"a.dll");
    dir.WriteManifest(dir.BaseUrl(), entries);
    const fs::path updater = InstallPrograms(dir.app());

    const ProcessResult run = RunUpdater(updater);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(dir.Installed("a.dll"), "a new");
    EXPECT_EQ(dir.Installed("update_backup/a.dll"), "a old");
    EXPECT_EQ(dir.Installed("update_sequence"), "5\n");
    EXPECT_FALSE(fs::exists(dir.manifest()));
    EXPECT_EQ(StartsOf(dir.app(), "Ostrivan.exe"), "\n");
    const std::string tree = SnapshotTree(dir.app());
    EXPECT_EQ(tree.find("vendor slip"), std::string::npos) << tree;
    const std::string report = ReadFile(dir.app() / "update_report");
    EXPECT_NE(report.find("result 0\nsequence 5\n"), std::string::npos) << report;
    for (const std::string& entry : planted) {
        EXPECT_NE(report.find("skipped\tlookup\t" + entry +
                              "\tthe entry names one of the updater's own files\n"),
                  std::string::npos)
            << entry << "\n"
            << report;
    }
    EXPECT_EQ(report.find("failed"), std::string::npos) << report;

    dir.Publish("a.dll", "a newer");
    dir.Seal(6);
    dir.WriteManifest(dir.BaseUrl(), {L"a.dll"});
    const ProcessResult next = RunUpdater(updater);
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(dir.Installed("a.dll"), "a newer");
    EXPECT_EQ(dir.Installed("update_sequence"), "6\n");
    EXPECT_NE(ReadFile(dir.app() / "update_report").find("result 0\nsequence 6\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, TheUpdatersOwnName, ::testing::ValuesIn(UpdatersNames()),
                         CaseNameOf);

// A file of the release whose copy or aside name would be a name of the updater's takes
// the next free one: `update_back` + "up" is the backup directory, which a first release
// has not made yet.
TEST(OwnNames, ACopyIsNeverMadeAtANameOfTheUpdaters) {
    AppDirectory dir;
    dir.Install("update_back", "old");
    dir.Publish("update_back", "new");
    dir.WriteManifest(dir.BaseUrl(), {L"update_back"});
    const fs::path updater = InstallPrograms(dir.app());
    const ProcessResult run = RunUpdater(updater);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(dir.Installed("update_back"), "new");
    EXPECT_EQ(dir.Installed("update_backup/update_back"), "old");
    EXPECT_NE(ReadFile(dir.app() / "update_report").find("result 0\n"), std::string::npos);
}

// A short name that no rule of the names foresees is judged by the long name the system
// gives it: here the system says `AB~1` is the backup directory.
TEST(OwnNames, AShortNameIsJudgedByTheLongNameTheSystemGivesIt) {
    AppDirectory dir;
    ScopedCalls calls;
    calls->LongName = [](const fs::path& file, platform::NativeString& name) {
        name = file.filename() == "AB~1" ? platform::NativeString("update_backup")
                                          : file.filename().native();
        return platform::Status{0};
    };
    dir.Publish("AB~1/a.dll", "vendor slip");
    dir.Publish("CD~1", "an application file");
    dir.Publish("a.dll", "a new");
    dir.WriteManifest(dir.BaseUrl(), {L"AB~1/a.dll", L"CD~1", L"a.dll"});
    EXPECT_EQ(update::FileUpdater(dir.app()).Update(), update::kUpdateCompleted);
    EXPECT_EQ(dir.Installed("a.dll"), "a new");
    EXPECT_EQ(dir.Installed("CD~1"), "an application file");
    EXPECT_FALSE(fs::exists(dir.app() / "AB~1"));
    const std::string report = ReadFile(dir.app() / "update_report");
    EXPECT_NE(report.find("skipped\tlookup\tAB~1/a.dll\tthe entry names one of the updater's own files\n"),
              std::string::npos)
        << report;
}

// The table of docs/application-directory.md, one row per name: `name` (`name/` for a directory), what it is, and
// whether a release may list it. Rows for the derived forms are written *name*`suffix`; a
// row may also name a few derived forms of one name itself (`update_lock.new`,
// `update_lock.refused`).
struct DocumentedRow {
    std::vector<std::string> names;
    bool pattern = false;
    std::string mayList;
};

std::vector<DocumentedRow> DocumentedTable() {
    std::ifstream page(VLTO_SOURCE_DIR "/docs/application-directory.md");
    std::vector<DocumentedRow> rows;
    std::string line;
    bool inSection = false;
    while (std::getline(page, line)) {
        if (line.rfind("#", 0) == 0) {
            if (inSection) break;
            inSection = line == "# The application directory";
            continue;
        }
        if (!inSection || line.rfind("| ", 0) != 0 || line.rfind("| Name", 0) == 0) continue;
        std::vector<std::string> cells;
        std::stringstream split(line.substr(2));
        for (std::string cell; std::getline(split, cell, '|');) {
            while (!cell.empty() && cell.back() == ' ') cell.pop_back();
            while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
            cells.push_back(cell);
        }
        if (cells.size() < 3) continue;
        DocumentedRow row;
        std::string names = cells[0];
        row.pattern = names.rfind("*name*", 0) == 0;
        if (row.pattern) names.erase(0, 6);
        std::stringstream each(names);
        for (std::string name; std::getline(each, name, ',');) {
            while (!name.empty() && name.front() == ' ') name.erase(0, 1);
            if (name.size() >= 2 && name.front() == '`' && name.back() == '`')
                name = name.substr(1, name.size() - 2);
            row.names.push_back(name);
        }
        row.mayList = cells[2];
        rows.push_back(row);
    }
    return rows;
}

const std::vector<std::string> kSuffixes{update::kTemporarySuffix, update::kAsideSuffix,
                                         update::kNewContentSuffix, update::kSetAsideSuffix};

// Whether `name` is a form derived from one of the updater's names of the table.
bool IsDerivedFromTheTable(const std::string& name) {
    for (std::size_t i = 0; i < kDirectoryNameCount; ++i) {
        const std::string base = kDirectoryNames[i].name;
        if (kDirectoryNames[i].role == NameRole::kApplications || name.rfind(base, 0) != 0) continue;
        for (const std::string& suffix : kSuffixes)
            if (name == base + suffix) return true;
    }
    return false;
}

TEST(OwnNames, TheDocumentedTableIsTheCodesTable) {
    const std::vector<DocumentedRow> rows = DocumentedTable();
    std::vector<std::string> listed;
    std::vector<std::string> patterns;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kDirectoryNameCount; ++i)
        expected.push_back(std::string(kDirectoryNames[i].name) + (kDirectoryNames[i].directory ? "/" : ""));
    for (const DocumentedRow& row : rows) {
        const bool no = row.mayList.rfind("no", 0) == 0;
        if (row.pattern) {
            patterns.insert(patterns.end(), row.names.begin(), row.names.end());
            EXPECT_EQ(row.mayList.rfind("not", 0), 0u) << row.names[0] << ": " << row.mayList;
            continue;
        }
        for (const std::string& name : row.names) {
            const auto found = std::find(expected.begin(), expected.end(), name);
            if (found == expected.end()) {
                EXPECT_TRUE(IsDerivedFromTheTable(name)) << name << " is in the documented table alone";
                EXPECT_TRUE(no) << name << ": " << row.mayList;
                continue;
            }
            listed.push_back(name);
            const NameRole role = kDirectoryNames[found - expected.begin()].role;
            EXPECT_EQ(no, role == NameRole::kUpdaters) << name << ": " << row.mayList;
            EXPECT_EQ(row.mayList.rfind("yes", 0) == 0, role != NameRole::kUpdaters)
                << name << ": " << row.mayList;
        }
    }
    EXPECT_EQ(listed, expected);
    std::vector<std::string> sortedPatterns = patterns;
    std::vector<std::string> sortedSuffixes = kSuffixes;
    std::sort(sortedPatterns.begin(), sortedPatterns.end());
    std::sort(sortedSuffixes.begin(), sortedSuffixes.end());
    EXPECT_EQ(sortedPatterns, sortedSuffixes);
}

}  // namespace
}  // namespace vlto::test
