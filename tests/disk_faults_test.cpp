// Disks that fill up, files and directories that cannot be written, and system calls that
// fail. Each fault must end its entry with the error code of the step that met it, and
// leave every installed file whole (its old content or its new) and every backup that was
// made holding the old content.
//
// The tests run as root, where permissions stop nothing, so the faults are made by what
// holds for root too: a small tmpfs mounted over the application directory, the immutable
// attribute, a directory or a file standing where the other belongs, and the platform's
// call table wrapped to fail one call.
#include "update/file_updater.hpp"

#include "platform/platform.hpp"
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/mounted_tmpfs.hpp"
#include "support/named_cases.hpp"
#include "support/scoped_calls.hpp"
#include "support/system_tools.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <optional>

namespace vlto::test {
namespace {

using update::FileUpdater;

std::string Text(const std::string& name, std::size_t size) {
    std::string text;
    while (text.size() < size) text += name + " " + std::to_string(text.size()) + "\n";
    text.resize(size);
    return text;
}

// Which of the two versions a file holds, in a word.
std::string Version(const fs::path& file, const std::string& oldContent, const std::string& newContent) {
    const std::optional<std::string> content = ContentOf(file);
    if (!content) return "missing";
    if (*content == oldContent) return "old";
    if (*content == newContent) return "new";
    return std::to_string(content->size()) + " bytes of neither";
}

// A tmpfs mounted over a directory for the length of a test.
class SmallTmpfs {
public:
    SmallTmpfs() = default;
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    ~SmallTmpfs() {
        if (!where_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
    }

    // Empty on success, otherwise why it could not be mounted.
    std::string Mount(const fs::path& where, std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("vlto-test", where.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return std::strerror(errno);
        where_ = where;
        return {};
    }

    std::uint64_t FreeBytes() const { return vlto::test::FreeBytes(where_); }

    // Fills the file system with a file of its own until only `bytes` stay free.
    void LeaveFree(std::uint64_t bytes) { vlto::test::LeaveFree(where_, bytes); }

private:
    fs::path where_;
};

// ---------------------------------------------------------------------------------------
// A full disk, met by each step in turn

struct FullDiskCase {
    const char* name;
    std::size_t oldSize;
    std::size_t newSize;
    std::size_t freeBefore;  // free bytes when the entry starts
    int result;
    bool installed;          // the new content is in place afterwards
    bool backedUp;           // a backup with the old content exists afterwards
    // The free space the pass is told of, when not the disk's own: a disk filled by
    // another program after the pass judged it.
    std::optional<std::uint64_t> freeSpaceSeen = std::nullopt;
};

VLTO_PRINTS_ITS_NAME(FullDiskCase)

// The margins leave room for the signature file and the page-sized steps of tmpfs.
const FullDiskCase kFullDiskCases[] = {
    // The new file does not fit in the staging directory.
    {"Download", 8 << 10, 1 << 20, 256 << 10, update::kEntryRefused, false, false},
    // The file and its copy fit, a copy of the larger old file would not: the backup is
    // the old file itself, kept aside, and costs no space.
    {"BackupOfALargerFile", 600 << 10, 40 << 10, 200 << 10, 0, true, true},
    // The download fits, the temporary copy of the new file does not: the pass sees that
    // before it writes anything, and refuses the release.
    {"DownloadAndCopyBeyondTheFreeSpace", 8 << 10, 400 << 10, 600 << 10, update::kEntryRefused,
     false, false},
    // A disk filled after the pass judged it: the download written beside the installed
    // file meets the full disk. Nothing is backed up for a file that could not be put
    // together.
    {"DownloadMeetsTheFullDisk", 8 << 10, 400 << 10, 200 << 10, ENOSPC, false, false,
     std::uint64_t{1} << 30},
};

class FullDiskTest : public ::testing::TestWithParam<FullDiskCase> {
protected:
    AppDirectory dir;
    SmallTmpfs disk;  // after dir, so that it is unmounted before dir is removed
};

TEST_P(FullDiskTest, EntryEndsWithItsCodeAndTheInstalledFileStaysWhole) {
    const FullDiskCase& c = GetParam();
    const std::string oldContent = Text("old", c.oldSize);
    const std::string newContent = Text("new", c.newSize);
    dir.Publish("data.pak", newContent);
    const std::wstring baseUrl = dir.BaseUrl();

    if (const std::string why = disk.Mount(dir.app(), 4 << 20); !why.empty())
        GTEST_SKIP() << "cannot mount a tmpfs here (it needs root with CAP_SYS_ADMIN): " << why;
    // The mount hides what was in the directory; the trusted key goes back in. (Boost's
    // copy_file cannot copy across file systems here: copy_file_range says EXDEV.)
    WriteFile(dir.app() / "update_key.pub", ReadFile(dir.key().publicKeyFile()));
    dir.Install("data.pak", oldContent);
    disk.LeaveFree(c.freeBefore);
    ScopedCalls calls;
    static std::uint64_t seen = 0;
    if (c.freeSpaceSeen) {
        seen = *c.freeSpaceSeen;
        calls->FreeSpace = [](const fs::path&, std::uint64_t& bytes) {
            bytes = seen;
            return 0;
        };
    }

    EXPECT_EQ(FileUpdater(dir.app()).UpdateFile(L"data.pak", baseUrl), c.result);

    EXPECT_EQ(Version(dir.app() / "data.pak", oldContent, newContent), c.installed ? "new" : "old");
    EXPECT_EQ(Version(dir.app() / "update_backup" / "data.pak", oldContent, newContent),
              c.backedUp ? "old" : "missing");
}

INSTANTIATE_TEST_SUITE_P(During, FullDiskTest, ::testing::ValuesIn(kFullDiskCases),
                         test::CaseName());

// ---------------------------------------------------------------------------------------
// Targets that cannot be written

struct Unwritable {
    const char* name;
    std::string entry;                     // `/`-separated
    std::function<std::string(const fs::path& app)> make;  // empty, or why it cannot be made here
    int result;
    bool installedIsFile;  // whether an installed file with the old content is there to check
    bool backedUp = false; // whether the old content has a backup afterwards
};

VLTO_PRINTS_ITS_NAME(Unwritable)

class UnwritableTargetTest : public ::testing::TestWithParam<Unwritable> {
protected:
    void TearDown() override {
        // The immutable attribute would keep the temporary directory from going.
        for (const fs::path& item : immutable) Chattr("-i", item);
    }

    AppDirectory dir;
    std::vector<fs::path> immutable;
};

TEST_P(UnwritableTargetTest, EntryEndsWithTheSystemCodeAndChangesNothingInstalled) {
    const Unwritable& c = GetParam();
    dir.Publish(c.entry, "new content");
    if (c.installedIsFile) dir.Install(c.entry, "old content");
    if (const std::string why = c.make(dir.app()); !why.empty()) GTEST_SKIP() << why;
    for (const char* name : {"plugins", "plugins/p.dll"}) {
        // Remember whatever was made immutable, so that TearDown can clear it.
        if (fs::exists(dir.app() / name)) immutable.push_back(dir.app() / name);
    }

    EXPECT_EQ(FileUpdater(dir.app()).UpdateFile(fs::path(c.entry).wstring(), dir.BaseUrl()), c.result);

    if (c.installedIsFile) {
        EXPECT_EQ(dir.Installed(c.entry), "old content");
        // The backup is kept only once the release stands: an entry that fails leaves
        // none, wherever it fails.
        EXPECT_EQ(ContentOf(Under(dir.app() / "update_backup", c.entry)),
                  c.backedUp ? std::optional<std::string>("old content") : std::nullopt);
    }
}

const Unwritable kUnwritable[] = {
    {"NonEmptyDirectoryAtTheFileName", "plugins/p.dll",
     [](const fs::path& app) {
         fs::create_directories(app / "plugins" / "p.dll" / "inside");
         return std::string();
     },
     EISDIR, false, false},
    {"FileAtTheDirectoryName", "plugins/p.dll",
     [](const fs::path& app) {
         WriteFile(app / "plugins", "a file where a directory belongs");
         return std::string();
     },
     ENOTDIR, false, false},
    {"ImmutableInstalledFile", "plugins/p.dll",
     [](const fs::path& app) { return Chattr("+i", app / "plugins" / "p.dll"); }, EPERM, true, false},
    {"ImmutableDirectory", "plugins/p.dll",
     [](const fs::path& app) { return Chattr("+i", app / "plugins"); }, EPERM, true, false},
};

INSTANTIATE_TEST_SUITE_P(Target, UnwritableTargetTest, ::testing::ValuesIn(kUnwritable),
                         test::CaseName());

// ---------------------------------------------------------------------------------------
// A system call that fails, through the wrapped call table

// Makes the `nth` call (from 1) of one kind in the platform table fail with `error`,
// without doing anything; restores the table when it goes. kTransfer counts the transfers
// of the pass's batches: the failed one is finished with the error and never started.
class FailingCall {
public:
    // kTarget: a transfer that fails at its target, as a full disk fails it.
    enum Kind { kDownload, kTransfer, kTarget, kKeepAside, kRename, kFlush, kReplace, kMove };

    FailingCall(Kind kind, int nth, int error) {
        state() = {kind, nth, error, 0};
        platform::SystemCalls& calls = calls_.calls();
        calls.Download = [](const std::string& url, const fs::path& target, std::uint64_t maxBytes,
                            std::chrono::milliseconds wallTime, platform::DownloadFailure* failure) {
            return Fails(kDownload)
                       ? state().error
                       : platform::NativeCalls().Download(url, target, maxBytes, wallTime, failure);
        };
        calls.DownloadAll = [](platform::DownloadQueue& queue) {
            FailingQueue failing(queue);
            const platform::Status engine = platform::NativeCalls().DownloadAll(failing);
            failing.FinishRefused();
            return engine;
        };
        calls.KeepAside = [](const fs::path& target, const fs::path& aside) {
            return Fails(kKeepAside) ? state().error : platform::NativeCalls().KeepAside(target, aside);
        };
        calls.Rename = [](const fs::path& replacement, const fs::path& target) {
            return Fails(kRename) ? state().error
                                  : platform::NativeCalls().Rename(replacement, target);
        };
        calls.FlushDirectory = [](const fs::path& directory) {
            return Fails(kFlush) ? state().error : platform::NativeCalls().FlushDirectory(directory);
        };
        calls.Replace = [](const fs::path& replacement, const fs::path& target) {
            return Fails(kReplace) ? state().error
                                   : platform::NativeCalls().Replace(replacement, target);
        };
        calls.Move = [](const fs::path& from, const fs::path& to) {
            return Fails(kMove) ? state().error : platform::NativeCalls().Move(from, to);
        };
    }

private:
    // Passes the requests on but the failing one, which it finishes itself with the error
    // once the engine is done, as a transfer that failed at once would be.
    class FailingQueue final : public platform::DownloadQueue {
    public:
        explicit FailingQueue(platform::DownloadQueue& inner) : inner_(inner) {}
        bool Next(platform::DownloadRequest& request) override {
            while (inner_.Next(request)) {
                if (!Fails(kTransfer) && !Fails(kTarget)) return true;
                request.targetFailed = state().kind == kTarget;
                refused_.push_back(request);
            }
            return false;
        }
        void Finished(const platform::DownloadRequest& request, platform::Status result) override {
            inner_.Finished(request, result);
        }
        void FinishRefused() {
            for (const platform::DownloadRequest& request : refused_)
                inner_.Finished(request, state().error);
        }

    private:
        platform::DownloadQueue& inner_;
        std::vector<platform::DownloadRequest> refused_;
    };

    struct State {
        Kind kind;
        int nth;
        int error;
        int seen;
    };
    static State& state() {
        static State s;
        return s;
    }
    static bool Fails(Kind kind) {
        return kind == state().kind && ++state().seen == state().nth;
    }

    test::ScopedCalls calls_;
};

struct FailedCallCase {
    const char* name;
    FailingCall::Kind kind;
    int nth;
    int error;
    int result;
    bool installed;
    bool backedUp;
    bool temporaryLeft;
};

VLTO_PRINTS_ITS_NAME(FailedCallCase)

const FailedCallCase kFailedCalls[] = {
    // The release index, its signature (after the request for the next root), then the file
    // itself.
    {"DownloadOfTheIndex", FailingCall::kDownload, 2, EIO, update::kEntryRefused, false, false, false},
    {"DownloadOfTheIndexSignature", FailingCall::kDownload, 3, ENOSPC, update::kEntryRefused, false, false, false},
    {"DownloadOfTheFile", FailingCall::kTransfer, 1, EIO, update::kEntryRefused, false, false, false},
    // The download written beside the installed file meets a full disk.
    {"WriteOfTheCopy", FailingCall::kTarget, 1, ENOSPC, ENOSPC, false, false, false},
    // The commit: the journal, keeping the installed file aside, the rename, its flush,
    // the record of the release. Each is undone whole.
    {"Journal", FailingCall::kReplace, 1, ENOSPC, ENOSPC, false, false, false},
    {"KeepAside", FailingCall::kKeepAside, 1, EIO, EIO, false, false, false},
    // EIO is 5 on Linux, the same number as a refused entry; the outcome and the files tell
    // them apart.
    {"RenameWithEIO", FailingCall::kRename, 1, EIO, EIO, false, false, false},
    {"RenameWithENOSPC", FailingCall::kRename, 1, ENOSPC, ENOSPC, false, false, false},
    {"FlushOfTheRenames", FailingCall::kFlush, 1, EIO, EIO, false, false, false},
    {"RecordOfTheRelease", FailingCall::kReplace, 2, ENOSPC, ENOSPC, false, false, false},
    {"CommitPoint", FailingCall::kMove, 1, EIO, EIO, false, false, false},
    // After the commit point the release stands: a backup that cannot be kept is only
    // missing.
    {"BackupOfTheOldFile", FailingCall::kMove, 2, EIO, 0, true, false, false},
};

class FailedCallTest : public ::testing::TestWithParam<FailedCallCase> {
protected:
    AppDirectory dir;
};

TEST_P(FailedCallTest, EntryEndsWithThatCodeAndTheInstalledFileStaysWhole) {
    const FailedCallCase& c = GetParam();
    dir.Install("a.dll", "old a");
    dir.Publish("a.dll", "new a");
    const std::wstring baseUrl = dir.BaseUrl();
    update::Outcome outcome;
    {
        FailingCall failing(c.kind, c.nth, c.error);
        outcome = FileUpdater(dir.app()).UpdateEntry(L"a.dll", baseUrl);
    }
    EXPECT_EQ(update::ResultCode(outcome), c.result);
    // EIO and a refusal both give 5; the outcome tells them apart: a failed download is a
    // refusal, any other failed call keeps the system's code and its category.
    const bool download = c.kind == FailingCall::kDownload || c.kind == FailingCall::kTransfer;
    if (c.result != 0) {
        EXPECT_EQ(outcome.code.category() == update::RefusalCategory(), download)
            << outcome.code.message();
        if (!download) {
            EXPECT_EQ(outcome.code, std::error_code(c.error, std::system_category()));
        }
    }
    EXPECT_EQ(dir.Installed("a.dll"), c.installed ? "new a" : "old a");
    const fs::path backup = dir.app() / "update_backup" / "a.dll";
    if (c.backedUp) {
        EXPECT_EQ(ContentOf(backup), "old a");
    } else {
        EXPECT_FALSE(fs::exists(backup));
    }
    EXPECT_EQ(fs::exists(dir.app() / "a.dllup"), c.temporaryLeft);
    for (const char* left : {"a.dllold", "update_journal", "update_committed"})
        EXPECT_FALSE(fs::exists(dir.app() / left)) << left;

    // The next pass, with the fault gone, completes the entry.
    EXPECT_EQ(FileUpdater(dir.app()).UpdateFile(L"a.dll", baseUrl), 0);
    EXPECT_EQ(dir.Installed("a.dll"), "new a");
}

INSTANTIATE_TEST_SUITE_P(Failing, FailedCallTest, ::testing::ValuesIn(kFailedCalls),
                         test::CaseName());

// A read that fails, of one file: every read of a file opened at that path fails with EIO,
// through the call table, while every other read goes on.
class FailingRead {
public:
    explicit FailingRead(fs::path file) {
        state().file = std::move(file);
        state().failing.clear();
        state().failed = 0;
        calls_->OpenInput = [](const fs::path& file, platform::SystemFile& opened) {
            const platform::Status status = platform::NativeCalls().OpenInput(file, opened);
            if (status == 0 && file == state().file) state().failing.insert(opened.get());
            return status;
        };
        calls_->ReadInput = [](const platform::SystemFile& file, char* buffer, std::size_t size,
                               std::size_t& received) {
            if (state().failing.count(file.get()) != 0) {
                ++state().failed;
                return EIO;
            }
            return platform::NativeCalls().ReadInput(file, buffer, size, received);
        };
    }
    ~FailingRead() { state().failing.clear(); }
    static int failed() { return state().failed; }

private:
    struct State {
        fs::path file;
        std::set<platform::SystemFile::Handle> failing;
        int failed = 0;
    };
    static State& state() {
        static State s;
        return s;
    }
    test::ScopedCalls calls_;
};

struct FailedReadCase {
    const char* name;
    const char* file;  // whose reads fail, under the application directory
    // The entry is refused for this, or, when nothing is named, installed.
    std::optional<update::Refusal> refusal;
};

VLTO_PRINTS_ITS_NAME(FailedReadCase)

const FailedReadCase kFailedReads[] = {
    // What the index is judged by, and the index: nothing can be trusted, nothing installed.
    {"TheTrustedKey", "update_key.pub", update::Refusal::kNoTrustedRoot},
    {"TheReleaseIndex", "update/update_index", update::Refusal::kIndexUnreadable},
    // A signature that cannot be read signs nothing, and the disk's fault is named as such.
    {"TheIndexSignature", "update/update_index.minisig", update::Refusal::kSignatureUnreadable},
    // An installed file that cannot be read is not known to be current: the genuine one
    // replaces it, and it is kept as the backup.
    {"TheInstalledFile", "a.dll", std::nullopt},
};

class FailedReadTest : public ::testing::TestWithParam<FailedReadCase> {
protected:
    AppDirectory dir;
};

TEST_P(FailedReadTest, EntryEndsAsItsReadAllowsAndNothingIsLeftHalfDone) {
    const FailedReadCase& c = GetParam();
    dir.Install("a.dll", "old a");
    dir.Publish("a.dll", "new a");
    const std::wstring baseUrl = dir.BaseUrl();
    update::Outcome outcome;
    {
        FailingRead failing(dir.app() / c.file);
        outcome = FileUpdater(dir.app()).UpdateEntry(L"a.dll", baseUrl);
        EXPECT_GT(FailingRead::failed(), 0) << "no read of " << c.file << " was made";
    }
    const fs::path backup = dir.app() / "update_backup" / "a.dll";
    if (c.refusal) {
        EXPECT_EQ(outcome.code, update::MakeErrorCode(*c.refusal)) << outcome.code.message();
        // What the downloads left is read back from the disk, whose own code is the cause.
        if (*c.refusal != update::Refusal::kNoTrustedRoot)
            EXPECT_EQ(outcome.cause, std::error_code(EIO, std::system_category()));
        EXPECT_EQ(dir.Installed("a.dll"), "old a");
        EXPECT_FALSE(fs::exists(backup));
        // The next pass, with the fault gone, completes the entry.
        EXPECT_EQ(FileUpdater(dir.app()).UpdateFile(L"a.dll", baseUrl), 0);
    } else {
        EXPECT_FALSE(outcome.failed()) << outcome.code.message();
        EXPECT_EQ(ContentOf(backup), "old a");
    }
    EXPECT_EQ(dir.Installed("a.dll"), "new a");
    for (const char* left : {"a.dllup", "a.dllold", "update_journal", "update_committed"})
        EXPECT_FALSE(fs::exists(dir.app() / left)) << left;
}

INSTANTIATE_TEST_SUITE_P(Failing, FailedReadTest, ::testing::ValuesIn(kFailedReads), test::CaseName());

// ---------------------------------------------------------------------------------------
// The flush of one directory that received files, failed after the renames

struct FailedFlushCase {
    const char* name;
    const char* directory;  // under the application directory; "" for itself
    const char* reported;   // how update_report names it
};

VLTO_PRINTS_ITS_NAME(FailedFlushCase)

const FailedFlushCase kFailedFlushes[] = {
    {"OfTheApplicationDirectory", "", "./"},
    {"OfASubdirectory", "lib", "lib/"},
    {"OfANestedDirectory", "lib/en", "lib/en/"},
};

// Fails the first flush of one directory once a copy has been renamed in, so that the
// flushes of the journal and the staging before it are left alone.
class FailingFlushAfterRenames {
public:
    explicit FailingFlushAfterRenames(fs::path directory) {
        state() = {std::move(directory), false, false};
        calls_->Rename = [](const fs::path& replacement, const fs::path& target) {
            state().renamed = true;
            return platform::NativeCalls().Rename(replacement, target);
        };
        calls_->FlushDirectory = [](const fs::path& directory) {
            State& s = state();
            if (s.renamed && !s.failed && directory == s.directory) {
                s.failed = true;
                return platform::Status{EIO};
            }
            return platform::NativeCalls().FlushDirectory(directory);
        };
    }
    bool failed() const { return state().failed; }

private:
    struct State {
        fs::path directory;
        bool renamed;
        bool failed;
    };
    static State& state() {
        static State s;
        return s;
    }

    test::ScopedCalls calls_;
};

class FailedFlushTest : public ::testing::TestWithParam<FailedFlushCase> {
protected:
    AppDirectory dir;
};

// The report names the directory whose flush failed, not the staging directory, and the
// release is undone whole.
TEST_P(FailedFlushTest, TheReportNamesTheDirectoryThatWasNotFlushed) {
    const FailedFlushCase& c = GetParam();
    const std::vector<std::string> files{"top.txt", "lib/a.dll", "lib/en/strings.dat"};
    std::vector<std::wstring> entries;
    for (const std::string& file : files) {
        dir.Install(file, "old " + file);
        dir.Publish(file, "new " + file);
        entries.push_back(fs::path(file).wstring());
    }
    dir.WriteManifest(dir.BaseUrl(), entries);
    const fs::path directory = *c.directory == '\0' ? dir.app() : dir.app() / c.directory;
    int result = -1;
    {
        FailingFlushAfterRenames failing(directory);
        result = FileUpdater(dir.app()).Update();
        EXPECT_TRUE(failing.failed()) << "the directory was never flushed after the renames";
    }

    EXPECT_EQ(result, update::kReleaseNotApplied);
    const std::string report = ReadFile(dir.app() / "update_report");
    EXPECT_NE(report.find(std::string("failed\tflush\t") + c.reported + "\t"), std::string::npos)
        << report;
    EXPECT_EQ(report.find("failed\tflush\tupdate/"), std::string::npos) << report;
    for (const std::string& file : files) EXPECT_EQ(dir.Installed(file), "old " + file) << file;
    EXPECT_TRUE(fs::exists(dir.manifest()));

    EXPECT_EQ(FileUpdater(dir.app()).Update(), update::kUpdateCompleted);
    for (const std::string& file : files) EXPECT_EQ(dir.Installed(file), "new " + file) << file;
}

INSTANTIATE_TEST_SUITE_P(Flush, FailedFlushTest, ::testing::ValuesIn(kFailedFlushes),
                         test::CaseName());

// ---------------------------------------------------------------------------------------
// The status queries, directories and containment checks, failed at one name

// Makes the `nth` call (from 1) of one kind whose path ends with `name` fail with `error`,
// without doing anything; restores the table when it goes.
class FailingCallAt {
public:
    enum Kind { kQueryFile, kMakeDirectories, kStaysInside };

    FailingCallAt(Kind kind, std::string name, int nth, int error) {
        state() = {kind, std::move(name), nth, error, 0};
        platform::SystemCalls& calls = calls_.calls();
        calls.QueryFile = [](const fs::path& file, platform::Links links, platform::FileStatus& status) {
            return Fails(kQueryFile, file) ? state().error
                                           : platform::NativeCalls().QueryFile(file, links, status);
        };
        calls.MakeDirectories = [](const fs::path& directory) {
            return Fails(kMakeDirectories, directory) ? state().error
                                                      : platform::NativeCalls().MakeDirectories(directory);
        };
        calls.StaysInside = [](const fs::path& root, const fs::path& directory, bool& inside) {
            return Fails(kStaysInside, directory)
                       ? state().error
                       : platform::NativeCalls().StaysInside(root, directory, inside);
        };
    }
    int seen() const { return state().seen; }

private:
    struct State {
        Kind kind;
        std::string name;
        int nth;
        int error;
        int seen;
    };
    static State& state() {
        static State s;
        return s;
    }
    static bool Fails(Kind kind, const fs::path& path) {
        const std::string text = path.generic_string();
        const std::string& name = state().name;
        const bool named = text.size() >= name.size() &&
                           text.compare(text.size() - name.size(), name.size(), name) == 0;
        return kind == state().kind && named && ++state().seen == state().nth;
    }

    test::ScopedCalls calls_;
};

struct FailedQueryCase {
    const char* name;
    FailingCallAt::Kind kind;
    const char* at;  // the end of the path of the call that fails
    int nth;
    int error;
    int result;
    bool installed;
    bool backedUp;
};

VLTO_PRINTS_ITS_NAME(FailedQueryCase)

const FailedQueryCase kFailedQueries[] = {
    // Whether the installed file exists cannot be told: nothing is done to it.
    {"StatusOfTheInstalledFile", FailingCallAt::kQueryFile, "app/sub/a.dll", 1, EACCES, EACCES, false, false},
    // Its size cannot be told: it is not taken for the release's, and is replaced.
    {"SizeOfTheInstalledFile", FailingCallAt::kQueryFile, "app/sub/a.dll", 2, EIO, 0, true, true},
    // Whether the installed file's directory stands cannot be told: its copy is not
    // written there.
    {"StatusOfTheFilesDirectory", FailingCallAt::kQueryFile, "app/sub", 1, EIO, EIO, false, false},
    // The backup's directory is made after the commit point: the release stands without it.
    {"BackupSubdirectory", FailingCallAt::kMakeDirectories, "update_backup/sub", 1, EACCES, 0, true, false},
    // Whether the entry's directory stays inside cannot be told: the entry is refused.
    {"ContainmentOfTheEntrysDirectory", FailingCallAt::kStaysInside, "app/sub", 1, EIO, update::kEntryRefused, false, false},
};

class FailedQueryTest : public ::testing::TestWithParam<FailedQueryCase> {
protected:
    AppDirectory dir;
};

TEST_P(FailedQueryTest, EntryEndsWithItsOutcomeAndTheInstalledFileStaysWhole) {
    const FailedQueryCase& c = GetParam();
    dir.Install("sub/a.dll", "old a");
    dir.Publish("sub/a.dll", "new a");
    const std::wstring baseUrl = dir.BaseUrl();
    int result = -1;
    {
        FailingCallAt failing(c.kind, c.at, c.nth, c.error);
        result = FileUpdater(dir.app()).UpdateFile(L"sub/a.dll", baseUrl);
        EXPECT_GE(failing.seen(), c.nth) << "the call to fail was never made";
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dir.Installed("sub/a.dll"), c.installed ? "new a" : "old a");
    EXPECT_EQ(ContentOf(dir.app() / "update_backup" / "sub" / "a.dll"),
              c.backedUp ? std::optional<std::string>("old a") : std::nullopt);

    EXPECT_EQ(FileUpdater(dir.app()).UpdateFile(L"sub/a.dll", baseUrl), 0);
    EXPECT_EQ(dir.Installed("sub/a.dll"), "new a");
}

INSTANTIATE_TEST_SUITE_P(Failing, FailedQueryTest, ::testing::ValuesIn(kFailedQueries),
                         test::CaseName());

// ---------------------------------------------------------------------------------------
// A FIFO at a name the pass reads or writes
//
// Opening either end of a FIFO blocks until the other end is opened, root or not. The pass
// never waits on one: it runs in a child process here, killed should it block.

void MakeFifo(const fs::path& name) {
    fs::create_directories(name.parent_path());
    ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0) << name << ": " << std::strerror(errno);
}

bool IsFifo(const fs::path& name) {
    return fs::symlink_status(name).type() == fs::fifo_file;
}

// What the regular file at `name` holds; nothing else there is ever opened, so that a FIFO
// the pass failed to replace makes the case fail instead of blocking its reading.
std::string RegularContent(const fs::path& name) {
    switch (fs::symlink_status(name).type()) {
        case fs::regular_file:
            return ReadFile(name);
        case fs::fifo_file:
            return "<a FIFO>";
        case fs::file_not_found:
            return "<nothing>";
        default:
            return "<neither a regular file nor a FIFO>";
    }
}

TEST(FifoTest, AtTheManifestNameTheListIsUnreadable) {
    AppDirectory dir;
    MakeFifo(dir.manifest());

    const std::optional<int> result = RunForked([&] { return FileUpdater(dir.app()).Update(); });

    ASSERT_TRUE(result.has_value()) << "the pass blocked on the FIFO";
    EXPECT_EQ(*result, 131);
    EXPECT_TRUE(IsFifo(dir.manifest()));
}

TEST(FifoTest, AtAnInstalledBackupOrTemporaryNameTheCopyDoesNotWait) {
    AppDirectory dir;
    const fs::path backup = dir.app() / "update_backup";
    // The installed name: no backup can be made of it, and the new file takes its place.
    dir.Publish("installed.dll", "new installed");
    MakeFifo(dir.app() / "installed.dll");
    // The backup's name: whatever stands there is replaced by a new backup, never opened.
    dir.Publish("backup.dll", "new backup");
    dir.Install("backup.dll", "old backup");
    MakeFifo(backup / "backup.dll");
    // The temporary name: it is not the pass's, so the new file is put together under
    // another name and the FIFO stays.
    dir.Publish("temporary.dll", "new temporary");
    dir.Install("temporary.dll", "old temporary");
    MakeFifo(dir.app() / "temporary.dllup");
    dir.Publish("plain.dll", "new plain");
    dir.WriteManifest(dir.BaseUrl(), {L"installed.dll", L"backup.dll", L"temporary.dll", L"plain.dll"});

    const std::optional<int> result = RunForked([&] { return FileUpdater(dir.app()).Update(); });

    ASSERT_TRUE(result.has_value()) << "the pass blocked on a FIFO";
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(RegularContent(dir.app() / "installed.dll"), "new installed");
    EXPECT_FALSE(fs::exists(fs::symlink_status(backup / "installed.dll")));
    EXPECT_EQ(RegularContent(dir.app() / "backup.dll"), "new backup");
    EXPECT_EQ(RegularContent(backup / "backup.dll"), "old backup");
    EXPECT_EQ(RegularContent(dir.app() / "temporary.dll"), "new temporary");
    EXPECT_EQ(RegularContent(backup / "temporary.dll"), "old temporary");
    EXPECT_TRUE(IsFifo(dir.app() / "temporary.dllup"));
    EXPECT_EQ(RegularContent(dir.app() / "plain.dll"), "new plain");
}

}  // namespace
}  // namespace vlto::test
