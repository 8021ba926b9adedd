// What a pass that fails keeps for the next one, and what it refuses to start: the built
// updater in a real application directory, a release of large files on a loopback server.
// A file downloaded and checked by a failed pass waits in update/ under its digest and
// serves the rerun without travelling again, unless it is no longer the updater's own or
// no longer the signed bytes; a release that does not fit on the disk is refused before
// anything large is written.
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/installed_programs.hpp"
#include "support/mounted_tmpfs.hpp"
#include "support/named_cases.hpp"
#include "support/system_tools.hpp"

#include "update/sha256.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vlto::test {
namespace {

// Distinct bytes per file, so that a file installed from another's download shows.
std::string Content(const std::string& variant, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + variant.size() * 7 + static_cast<unsigned char>(variant[0])) % 251);
    return bytes;
}

std::string ReportOf(const fs::path& app) { return ReadFile(app / "update_report"); }

// Where a failed pass keeps a checked download of `content`.
fs::path KeptOf(const fs::path& app, const std::string& content) {
    return app / "update" / (update::HexDigest(update::Sha256Of(content)) + ".checked");
}

// The file requests among the server's requests from `from` on: the index, its signature
// and the roots travel on every pass.
std::vector<std::string> FilesRequested(const HttpServer& server, std::size_t from) {
    std::vector<std::string> files;
    const std::vector<std::string> all = server.Requests();
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].rfind("/update_index", 0) != 0 && all[i].rfind("/update_roots/", 0) != 0)
            files.push_back(all[i]);
    }
    return files;
}

// Three files above a megabyte, so that each is copied beside its installed name only once
// every download has ended, in the index's order: the fault put on one of them comes after
// every file has arrived whole.
struct Release {
    const char* path;
    std::size_t size;
    bool installed;
};
const Release kFiles[] = {
    {"a/first.bin", 2500000, true},
    {"b.bin", 1500000, false},
    {"z/last.bin", 1200000, true},
};

std::string NewOf(const Release& file) { return Content(file.path, file.size); }

// A release whose first pass fails at the copy of one file, with the directory it is to be
// copied into made immutable.
class FailedPass {
public:
    explicit FailedPass(const char* blockedDirectory) : blocked_(dir.app() / blockedDirectory) {
        for (const Release& file : kFiles) {
            if (file.installed) dir.Install(file.path, std::string("old ") + file.path);
            dir.Publish(file.path, NewOf(file));
        }
        dir.WriteManifest(dir.BaseUrl(), {L"a/first.bin", L"b.bin", L"z/last.bin"});
        updater = InstallPrograms(dir.app());
    }
    ~FailedPass() { Chattr("-i", blocked_); }

    // Runs the failing pass; empty, or why it cannot run here.
    std::string Run() {
        if (std::string why = Chattr("+i", blocked_); !why.empty()) return why;
        const ProcessResult run = RunUpdater(updater);
        Chattr("-i", blocked_);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(ReportOf(dir.app()).find("result 3\n"), std::string::npos) << ReportOf(dir.app());
        return {};
    }

    // Every file of the release is installed, and the staging directory is gone.
    void ExpectInstalled() const {
        for (const Release& file : kFiles) EXPECT_TRUE(dir.Installed(file.path) == NewOf(file)) << file.path;
        EXPECT_NE(ReportOf(dir.app()).find("result 0\n"), std::string::npos) << ReportOf(dir.app());
        EXPECT_FALSE(fs::exists(dir.app() / "update"));
    }

    AppDirectory dir;
    fs::path updater;

private:
    fs::path blocked_;
};

struct KeepCase {
    const char* name;
    const char* blockedDirectory;  // the directory whose copy fails
};
VLTO_PRINTS_ITS_NAME(KeepCase)

const KeepCase kKeepCases[] = {
    // The first two files are copied and checked beside their installed names before the
    // last copy fails: their copies are kept.
    {"TheLastCopyFails", "z"},
    // The first copy fails: the other files are still whole downloads in update/, kept as
    // they are, and the one whose copy failed with them.
    {"TheFirstCopyFails", "a"},
};

class KeptDownloadTest : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeptDownloadTest, TheRerunFetchesNothingTheFailedPassDownloaded) {
    FailedPass pass(GetParam().blockedDirectory);
    if (const std::string why = pass.Run(); !why.empty()) GTEST_SKIP() << why;
    AppDirectory& dir = pass.dir;
    // Kept under their digests, and nothing left beside the installed files.
    for (const Release& file : kFiles) {
        EXPECT_TRUE(fs::is_regular_file(KeptOf(dir.app(), NewOf(file)))) << file.path;
        EXPECT_FALSE(fs::exists(Under(dir.app(), std::string(file.path) + "up"))) << file.path;
        EXPECT_FALSE(dir.IsInstalled(file.path) && dir.Installed(file.path) == NewOf(file)) << file.path;
    }

    const std::size_t before = dir.server().Requests().size();
    const ProcessResult rerun = RunUpdater(pass.updater);
    EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
    pass.ExpectInstalled();
    EXPECT_EQ(FilesRequested(dir.server(), before), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Pass, KeptDownloadTest, ::testing::ValuesIn(kKeepCases), CaseName());

// A kept file that changed while it waited, or is no longer the updater's own, is removed
// and its file fetched again; the others still serve.
struct AlteredCase {
    const char* name;
    // Changes the kept file of a/first.bin; `outside` is a scratch folder beside the app.
    std::function<void(const fs::path& kept, const fs::path& outside)> alter;
};
VLTO_PRINTS_ITS_NAME(AlteredCase)

const AlteredCase kAltered[] = {
    {"OneByteChanged",
     [](const fs::path& kept, const fs::path&) {
         std::fstream file(kept.string(), std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(1000);
         file.put('\x7f');
     }},
    {"CutShort", [](const fs::path& kept, const fs::path&) { fs::resize_file(kept, 1000); }},
    {"GrownLonger",
     [](const fs::path& kept, const fs::path&) { std::ofstream(kept.string(), std::ios::app) << "x"; }},
    // The very bytes, behind a link: the name is not the updater's file.
    {"ALinkToTheSameBytes",
     [](const fs::path& kept, const fs::path& outside) {
         fs::create_directories(outside);
         fs::rename(kept, outside / "genuine");
         fs::create_symlink(outside / "genuine", kept);
     }},
    {"WritableByOthers",
     [](const fs::path& kept, const fs::path&) { fs::permissions(kept, fs::perms(0666)); }},
    {"WritableByItsGroup",
     [](const fs::path& kept, const fs::path&) { fs::permissions(kept, fs::perms(0664)); }},
    {"AnotherUsersFile",
     [](const fs::path& kept, const fs::path&) { ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0); }},
};

class AlteredKeptFileTest : public ::testing::TestWithParam<AlteredCase> {};

TEST_P(AlteredKeptFileTest, IsRemovedAndItsFileFetchedAgain) {
    FailedPass pass("z");
    if (const std::string why = pass.Run(); !why.empty()) GTEST_SKIP() << why;
    AppDirectory& dir = pass.dir;
    const fs::path kept = KeptOf(dir.app(), NewOf(kFiles[0]));
    ASSERT_TRUE(fs::is_regular_file(kept));
    const fs::path outside = dir.app().parent_path() / "outside";
    GetParam().alter(kept, outside);

    const std::size_t before = dir.server().Requests().size();
    const ProcessResult rerun = RunUpdater(pass.updater);
    EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
    pass.ExpectInstalled();
    EXPECT_EQ(FilesRequested(dir.server(), before), std::vector<std::string>{"/a/first.bin"});
    // What a link led to is never touched.
    if (fs::exists(outside / "genuine")) EXPECT_TRUE(ReadFile(outside / "genuine") == NewOf(kFiles[0]));
}

INSTANTIATE_TEST_SUITE_P(Kept, AlteredKeptFileTest, ::testing::ValuesIn(kAltered), CaseName());

// ---------------------------------------------------------------------------------------
// A disk too small for the release

// Every regular file under `root` of at least `bytes`, but the ones named in `known`.
std::vector<std::string> LargeFiles(const fs::path& root, std::uint64_t bytes,
                                    const std::vector<std::string>& known) {
    std::vector<std::string> large;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        if (!fs::is_regular_file(it->symlink_status()) || fs::file_size(it->path()) < bytes) continue;
        const std::string name = it->path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) large.push_back(name);
    }
    return large;
}

constexpr std::uint64_t kMiB = 1024 * 1024;

struct SpaceCase {
    const char* name;
    std::vector<std::uint64_t> newFiles;  // their sizes: new.0, new.1 ...
    std::uint64_t free;                   // left free before the pass
    bool fits;
};
VLTO_PRINTS_ITS_NAME(SpaceCase)

const SpaceCase kSpaceCases[] = {
    {"TheFileAloneDoesNotFit", {3 * kMiB}, 1 * kMiB, false},
    // The download would fit; with its copy beside the installed name it would not.
    {"TheFileFitsButNotWithItsCopy", {3 * kMiB}, 4 * kMiB, false},
    {"EachFitsButNotAllTogether", {3 * kMiB / 2, 3 * kMiB / 2}, 5 * kMiB, false},
    {"ItFits", {3 * kMiB}, 8 * kMiB, true},
};

class SmallDiskTest : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(SmallDiskTest, AReleaseThatDoesNotFitIsRefusedBeforeAnythingLargeIsWritten) {
    const SpaceCase& c = GetParam();
    AppDirectory dir;
    std::vector<std::wstring> entries;
    std::vector<std::string> contents;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < c.newFiles.size(); ++i) {
        const std::string path = "new." + std::to_string(i);
        contents.push_back(Content(path, static_cast<std::size_t>(c.newFiles[i])));
        dir.Publish(path, contents.back());
        entries.push_back(std::wstring(path.begin(), path.end()));
        total += c.newFiles[i];
    }
    const std::wstring base = dir.BaseUrl();
    MountedTmpfs disk(dir.app(), "size=64m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    // The mount hides what the directory held; the trusted key goes back in.
    WriteFile(dir.app() / "update_key.pub", ReadFile(dir.key().publicKeyFile()));
    dir.WriteManifest(base, entries);
    const fs::path updater = InstallPrograms(dir.app());
    LeaveFree(dir.app(), c.free);
    const std::uint64_t freeBefore = FreeBytes(dir.app());

    const ProcessResult run = RunUpdater(updater);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string report = ReportOf(dir.app());
    if (c.fits) {
        EXPECT_NE(report.find("result 0\n"), std::string::npos) << report;
        for (std::size_t i = 0; i < contents.size(); ++i)
            EXPECT_TRUE(dir.Installed("new." + std::to_string(i)) == contents[i]);
        return;
    }
    EXPECT_NE(report.find("result 3\n"), std::string::npos) << report;
    const std::string prefix = "failed\tspace\tupdate/\tthe disk has too little free space for the "
                               "release: it needs " + std::to_string(2 * total) + " bytes, ";
    const std::size_t at = report.find(prefix);
    ASSERT_NE(at, std::string::npos) << report;
    // The free space it names is the disk's, less what the pass wrote before judging it.
    const std::uint64_t named = std::stoull(report.substr(at + prefix.size()));
    EXPECT_LE(named, freeBefore);
    EXPECT_GE(named + 64 * 1024, freeBefore);
    EXPECT_NE(report.find(" are free\n", at), std::string::npos) << report;
    // Nothing large was written, and the disk has what it had.
    EXPECT_EQ(LargeFiles(dir.app(), 64 * 1024, {"filler", "vlto_updater", "vlto_updater.exe", "Ostrivan.exe",
                                                "vlto_update_ui.exe"}),
              std::vector<std::string>{});
    EXPECT_GE(FreeBytes(dir.app()) + 64 * 1024, freeBefore);
    EXPECT_TRUE(fs::exists(dir.manifest()));
}

INSTANTIATE_TEST_SUITE_P(Disk, SmallDiskTest, ::testing::ValuesIn(kSpaceCases), CaseName());

}  // namespace
}  // namespace vlto::test
