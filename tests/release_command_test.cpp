// `vlto_manifest release`, run as a vendor runs it: on a real folder, signing through the
// real minisign, and its release installed by the real updater from a loopback server.
#include "release_index_writer.hpp"
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/installed_programs.hpp"
#include "support/temp_directory.hpp"
#include "update/release_index.hpp"
#include "update/update_manifest.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace vlto::test {
namespace {

// Bytes no compressor shrinks: without a patch, the whole file travels. Each `variant`
// gives other bytes.
std::string Incompressible(std::size_t length, unsigned variant) {
    // Seeding with `variant` makes the bytes repeatable: the standard fixes the output of
    // std::mt19937, so the same length and variant give the same string on each run, and a failure
    // can be reproduced.
    std::mt19937 random(variant);
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Runs the tool with `arguments` and, when `asUser` is given, puts setpriv in front to drop to
// that uid and gid. The program goes in first and setpriv before it, so {"release", F} for "65534"
// runs as: setpriv --reuid=65534 --regid=65534 --clear-groups VLTO_MANIFEST_EXE release F.
// Clearing the groups matters too, since a group kept from the caller could still open a file.
ProcessResult Tool(std::vector<std::string> arguments, const std::string& asUser = "") {
    arguments.insert(arguments.begin(), VLTO_MANIFEST_EXE);
    if (!asUser.empty()) {
        arguments.insert(arguments.begin(), {"setpriv", "--reuid=" + asUser, "--regid=" + asUser,
                                             "--clear-groups"});
    }
    return RunProcess(arguments);
}

// Waits for the UTC time, in seconds, to pass the one a release just made was numbered by,
// so that the next is numbered above it, as releases made apart are.
void WaitForTheNextSecond() {
    // The wait is bounded: at most 1000 sleeps of 10 ms, about ten seconds, so a clock that stands
    // still ends the loop instead of hanging the test.
    const std::uint64_t now = manifest::SequenceFromUtcNow();
    for (int i = 0; i < 1000 && manifest::SequenceFromUtcNow() == now; ++i) ::usleep(10000);
}

// The vendor's flow: version 1 released from its folder and installed; version 2, in a folder
// of its own, released with version 1 as the previous release and its manifest written; the
// updater installs version 2 from the server, and of the large file only its patch travels.
TEST(ReleaseCommand, TheUpdaterInstallsTheReleaseAndOnlyThePatchTravels) {
    AppDirectory dir;
    TempDirectory old("vlto-release-old");
    const std::string large = Incompressible(1 << 20, 11);
    std::string changed = large;
    // "version 2" is nine characters and replaces nine bytes, so the file keeps its length of
    // 1048576 bytes and differs from version 1 in one short run. That is what makes a small patch
    // possible.
    changed.replace(4096, 9, "version 2");
    // The same contents go into the old release folder and into the installation. They have to
    // match, because the patch is made from the old release and applied to what is installed.
    const std::vector<std::pair<std::string, std::string>> first = {
        {"bin/app.dll", large}, {"readme.txt", "version 1\n"}, {"same.txt", "kept\n"}};
    for (const auto& [entry, content] : first) {
        WriteFile(Under(old.path(), entry), content);
        dir.Install(entry, content);
    }
    ProcessResult released =
        Tool({"release", old.path().string(), "--key", dir.key().secretKeyFile().string()});
    ASSERT_EQ(released.exitCode, 0) << released.out << released.err;
    WaitForTheNextSecond();

    WriteFile(Under(dir.release(), "bin/app.dll"), changed);
    WriteFile(Under(dir.release(), "readme.txt"), "version 2\n");
    WriteFile(Under(dir.release(), "same.txt"), "kept\n");
    // A file version 1 did not have, under a name that is not ASCII. It is followed from the
    // release folder through the manifest's wide strings and the server to the installed file.
    WriteFile(Under(dir.release(), "données/neu.txt"), "added in version 2\n");
    const std::string base = dir.server().Url();
    released = Tool({"release", dir.release().string(), "--key",
                     dir.key().secretKeyFile().string(), "--previous", old.path().string(),
                     "--base", base, "--manifest", dir.manifest().string()});
    ASSERT_EQ(released.exitCode, 0) << released.out << released.err;
    EXPECT_NE(released.err.find("vlto_manifest: indexing 4 files, "), std::string::npos)
        << released.err;
    // The three small files hold 10 bytes ("version 2" and a newline), 5 ("kept" and a newline)
    // and 19 ("added in version 2" and a newline). With the large file the total is 1048576 + 34 =
    // 1048610 bytes.
    EXPECT_NE(released.err.find("vlto_manifest: indexed 4 files, " +
                                std::to_string(changed.size() + 10 + 5 + 19) + " bytes\n"),
              std::string::npos)
        << released.err;
    EXPECT_NE(released.out.find("every file as the index gives it"), std::string::npos)
        << released.out;
    EXPECT_EQ(released.out.find("problem:"), std::string::npos) << released.out;
    EXPECT_EQ(released.err.find("warning:"), std::string::npos) << released.err;

    std::vector<std::wstring> manifest;
    ASSERT_FALSE(update::ReadUpdateManifest(dir.manifest(), manifest).failed());
    // The base URL comes first, then the entries with backslashes in place of the slashes of the
    // release. Widening the URL one char at a time is enough because it is plain ASCII.
    EXPECT_EQ(manifest, (std::vector<std::wstring>{std::wstring(base.begin(), base.end()),
                                                   L"bin\\app.dll", L"données\\neu.txt",
                                                   L"readme.txt", L"same.txt"}));

    const ProcessResult updated = RunUpdater(InstallPrograms(dir.app()));
    EXPECT_EQ(updated.exitCode, 0) << updated.err;
    EXPECT_EQ(dir.Installed("bin/app.dll"), changed);
    EXPECT_EQ(dir.Installed("readme.txt"), "version 2\n");
    EXPECT_EQ(dir.Installed("données/neu.txt"), "added in version 2\n");
    // The manifest asks for an update, so after a successful one it has to be gone from the
    // installation.
    EXPECT_FALSE(fs::exists(dir.manifest()));

    std::uint64_t served = 0;
    std::string patch;
    // rfind with position 0 is a prefix test. The prefix /update_index also covers
    // update_index.minisig, so neither the index nor its signature counts towards `served`, while
    // the patch and the small files do.
    for (const auto& [target, bytes] : dir.server().BytesServed()) {
        EXPECT_NE(target, "/bin/app.dll") << "the whole file travelled";
        if (target.rfind("/update_index", 0) != 0) served += bytes;
        if (target.rfind("/update_forms/patch/", 0) == 0) patch = target;
    }
    EXPECT_NE(patch, "") << "no patch was fetched";
    // The limit is 1048576 / 50 = 20971 bytes, far below the large file, so sending it whole in
    // another form would exceed it as well.
    EXPECT_LT(served, large.size() / 50) << "bytes served besides the index: " << served;
}

// What one row expects of its run. In the rows below, exit code 0 goes with a signed release, 1
// with a release that was refused and 2 with options that are missing from the command line.
struct Outcome {
    int exitCode;
    std::vector<std::string> says;  // each found in what it printed, standard output then error
    std::string saysNot;  // never found there; empty: nothing to look for
    bool signs;           // whether update_index.minisig was written
};

// What the release command warns of and what it refuses, each row on a folder of its own:
// warnings leave a signed release behind, a refusal names its problem and signs nothing.
class ReleaseFolder {
public:
    // key_ is built inside work_'s folder, so work_ must stay declared before key_: members are
    // constructed in the order of their declaration, whatever the order written here.
    ReleaseFolder() : key_(work_.path() / "keys") {
        fs::create_directories(folder());
        // A file a patch from the previous release shrinks, and compression does not.
        std::string data = Incompressible(64 * 1024, 5);
        WriteFile(previous() / "data.bin", data);
        // replace() changes `data` in place and returns it, so the previous release has to be
        // written first. Both files are 65536 bytes long and differ in the nine bytes from offset
        // 100.
        WriteFile(folder() / "data.bin", data.replace(100, 9, "version 2"));
        const ProcessResult released = Tool({"release", previous().string(), "--key", key()});
        // A constructor cannot use the ASSERT macros, which return from the function they stand
        // in, so a failed release is recorded here and the test goes on.
        EXPECT_EQ(released.exitCode, 0) << released.out << released.err;
    }
    fs::path folder() const { return work_.path() / "release"; }
    fs::path previous() const { return work_.path() / "previous"; }
    std::string key() const { return key_.secretKeyFile().string(); }
    const fs::path& work() const { return work_.path(); }

    // Runs the release command on folder(), with `options` after the folder. Options are given per
    // call, so one ReleaseFolder can be released several times, as the rows on stale forms do.
    ProcessResult Release(const std::vector<std::string>& options, const std::string& asUser = "") {
        std::vector<std::string> arguments = {"release", folder().string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return Tool(arguments, asUser);
    }

private:
    TempDirectory work_{"vlto-release"};
    SigningKey key_;
};

// One case of the table. `prepare` may be null when the folder needs no change. `options` is a
// function rather than a list because the paths it names exist only once the row's ReleaseFolder
// has been made.
struct Row {
    const char* name;
    std::function<void(ReleaseFolder&)> prepare;
    std::function<std::vector<std::string>(ReleaseFolder&)> options;
    Outcome outcome;
};

std::vector<std::string> Keyed(ReleaseFolder& release) { return {"--key", release.key()}; }

TEST(ReleaseCommand, WarnsOfWhatApplicationsIgnoreAndRefusesWhatWouldFail) {
    const bool root = ::geteuid() == 0;
    const std::vector<Row> rows = {
        {"the updater's own names and a device's",
         [](ReleaseFolder& r) {
             // With data.bin the folder now holds five files. Three of them are warned of and stay
             // out of the manifest, which leaves the 2 entries expected below. The colon in
             // "vlto_updater.exe:" makes the last search one for a warning about that entry.
             WriteFile(r.folder() / "update_key.pub", "a key the release cannot replace\n");
             WriteFile(r.folder() / "update_backup/readme.txt", "a backup\n");
             WriteFile(r.folder() / "vlto_updater.exe", "the updater itself, which it may\n");
             WriteFile(r.folder() / "lib/nul.dat", "a Windows device's name\n");
         },
         [](ReleaseFolder& r) {
             return std::vector<std::string>{"--key", r.key(), "--base", "http://127.0.0.1:1/r/",
                                             "--manifest", (r.work() / "update_self").string()};
         },
         {0,
          {"warning: update_backup/readme.txt: the entry names one of the updater's own files, "
           "which applications skip",
           "warning: update_key.pub: the entry names one of the updater's own files",
           "warning: lib/nul.dat: ", "every file as the index gives it",
           // data.bin and the updater, which a release may replace, and nothing else
           "update_self: base URL http://127.0.0.1:1/r/, 2 entries"},
          "vlto_updater.exe:", true}},
        {"forms of a release no longer given",
         [](ReleaseFolder& r) {
             // This first run leaves a patch under update_forms. The run under test gives no
             // --previous, so its index has no use for that patch and the tool warns of it. A
             // failed ASSERT leaves just this lambda, and the row still runs.
             ASSERT_EQ(r.Release({"--key", r.key(), "--previous", r.previous().string()}).exitCode, 0);
         },
         Keyed, {0, {"warning: update_forms/patch/"}, "", true}},
        {"forms made again from the same release",
         [](ReleaseFolder& r) {
             // The same options are used twice, so the second run finds the patch it would make
             // itself and must not call it stale. The single form is the patch of data.bin, which
             // compression does not shrink.
             ASSERT_EQ(r.Release({"--key", r.key(), "--previous", r.previous().string()}).exitCode, 0);
         },
         [](ReleaseFolder& r) {
             return std::vector<std::string>{"--key", r.key(), "--previous", r.previous().string()};
         },
         {0, {"1 forms; every file as the index gives it"}, "stale", true}},
        {"a left-over file under update_forms",
         [](ReleaseFolder& r) { WriteFile(r.folder() / "update_forms/zstd/gone.txt.zst", "old"); },
         Keyed, {0, {"warning: update_forms/zstd/gone.txt.zst: a stale form"}, "", true}},
        {"a previous release numbered above the time now",
         [](ReleaseFolder& r) {
             WriteFile(r.previous() / "update_index",
                       "vlto-release-index 1\nsequence 99990101000000\n"
                       "1 ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb a\n");
         },
         [](ReleaseFolder& r) {
             return std::vector<std::string>{"--key", r.key(), "--previous", r.previous().string()};
         },
         {1, {"is lower than the previous release's, 99990101000000"}, "", false}},
        {"a key that is not there",
         nullptr,
         [](ReleaseFolder& r) {
             return std::vector<std::string>{"--key", (r.work() / "no.key").string()};
         },
         {1, {"no.key cannot be read"}, "", false}},
        {"a key minisign cannot sign with",
         [](ReleaseFolder& r) {
             // Unlike in the row before, the key file exists, so the run gets as far as minisign.
             // The earlier signed run puts update_index.minisig in place, and `signs` being false
             // then checks that the old signature is taken away.
             WriteFile(r.work() / "text.key", "not a secret key\n");
             // The signature of an index signed before, which the new index makes stale.
             ASSERT_EQ(r.Release({"--key", r.key()}).exitCode, 0);
         },
         [](ReleaseFolder& r) {
             return std::vector<std::string>{"--key", (r.work() / "text.key").string()};
         },
         {1, {"minisign could not sign"}, "", false}},
        {"no key given", nullptr, [](ReleaseFolder&) { return std::vector<std::string>{}; },
         {2, {"release needs --key SECRET"}, "", false}},
        {"a folder that is not there",
         [](ReleaseFolder& r) { fs::remove_all(r.folder()); }, Keyed,
         {1, {"release: not a folder"}, "", false}},
        {"a manifest without its base URL", nullptr,
         [](ReleaseFolder& r) {
             // The key is given, so the missing base URL is the one fault left for the tool to
             // name.
             return std::vector<std::string>{"--key", r.key(), "--manifest",
                                             (r.work() / "update_self").string()};
         },
         {2, {"--manifest needs --base URL"}, "", false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row: forms or a signature left by one row would change what the
        // next is warned of and whether it counts as signed.
        ReleaseFolder release;
        if (row.prepare) row.prepare(release);
        const ProcessResult ran = release.Release(row.options(release));
        const std::string said = ran.out + ran.err;
        EXPECT_EQ(ran.exitCode, row.outcome.exitCode) << said;
        for (const std::string& says : row.outcome.says)
            EXPECT_NE(said.find(says), std::string::npos) << said;
        // The guard is needed because find("") succeeds at position 0, which would fail each row
        // that has nothing to look for.
        if (!row.outcome.saysNot.empty())
            EXPECT_EQ(said.find(row.outcome.saysNot), std::string::npos) << said;
        EXPECT_EQ(fs::exists(release.folder() / "update_index.minisig"), row.outcome.signs) << said;
    }

    // What another user cannot read, played by a uid of its own: root reads everything.
    if (!root) GTEST_SKIP() << "another user is played through setpriv, as root";
    // `closed` is a path below work(). Each row closes one level: the release folder itself, a
    // folder in it, or a single file.
    const struct {
        const char* name;
        const char* closed;  // made readable by its owner alone
        const char* says;
    } unreadable[] = {
        {"a release folder another user cannot list", "release",
         "release: cannot be read (Permission denied)"},
        {"a folder in it another user cannot list", "release/sub",
         "sub: cannot be read (Permission denied)"},
        {"a file another user cannot read", "release/sub/data.bin",
         "data.bin: cannot be read (system error 13)"},
    };
    for (const auto& row : unreadable) {
        SCOPED_TRACE(row.name);
        ReleaseFolder release;
        WriteFile(release.folder() / "sub/data.bin", "data");
        // The key is copied to a place the other user can reach, so that reading the release is
        // what fails and not reading the key.
        const fs::path key = release.work() / "open.key";
        fs::copy_file(release.key(), key);
        // The folders are opened first and one path is closed afterwards. In two of the rows the
        // closed path is among those opened here, so the other order would undo the closing.
        for (const fs::path& open : {release.work(), release.folder(), release.folder() / "sub"})
            ::chmod(open.c_str(), 0755);
        ::chmod(key.c_str(), 0644);
        ::chmod((release.work() / row.closed).c_str(), 0700);
        // Root made the files, so uid 65534 does not own them and mode 0700 shuts it out.
        const ProcessResult ran = release.Release({"--key", key.string()}, "65534");
        EXPECT_EQ(ran.exitCode, 1) << ran.out << ran.err;
        EXPECT_NE(ran.err.find(row.says), std::string::npos) << ran.err;
        EXPECT_NE(ran.err.find("nothing signed"), std::string::npos) << ran.err;
        EXPECT_FALSE(fs::exists(release.folder() / "update_index.minisig"));
    }
}

}  // namespace
}  // namespace vlto::test
