// Every name the application directory holds that this program gives a meaning to, in one
// table: the check of a release's entries, the choice of temporary and aside names and
// recovery are all made from it, and docs/application-directory.md's table is checked
// against it.
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vlto::update {

// The updater's own files and directories in the application directory.
extern const char kManifestName[];            // update_self
extern const char kManifestSnapshotName[];    // update_self.pass
extern const char kLockName[];                // update_lock
extern const char kJournalName[];             // update_journal
extern const char kCommittedJournalName[];    // update_committed
extern const char kReportName[];              // update_report
extern const char kSequenceRecordName[];      // update_sequence
extern const char kReleaseRecordName[];       // update_release_record
extern const char kChannelListName[];         // update_channel
extern const char kInstallIdName[];           // update_install_id
extern const char kTrustedKeyName[];          // update_key.pub
extern const char kTrustedRootName[];         // update_root
extern const char kRootsDirectoryName[];      // update_roots
extern const char kStagingDirectoryName[];    // update
extern const char kBackupDirectoryName[];     // update_backup
// The application's programs, which the updater closes and starts.
extern const char kUpdaterProgramName[];      // vlto_updater.exe
extern const char kMainProgramName[];         // Ostrivan.exe
extern const char kUpdateInterfaceName[];     // vlto_update_ui.exe

// The forms the updater derives from a file's name: the content that replaces it in one
// step, what stood at one of its own names and is not its own, set aside (a journal another
// user wrote, a directory at the lock's name), the checked copy of a release's file, the
// installed file kept aside during a commit, and the `~N` (N = 1 … kMaxAlternatives) that
// follows the last two when the plain name is taken.
extern const char kNewContentSuffix[];  // ".new"
extern const char kSetAsideSuffix[];    // ".refused"
extern const char kTemporarySuffix[];   // "up"
extern const char kAsideSuffix[];       // "old"
constexpr int kMaxAlternatives = 100;

enum class NameRole {
    // The updater's alone: a release entry naming it (or a form derived from it, or for a
    // directory anything under it) is skipped.
    kUpdaters,
    // The updater reads it, and a release signed by the current key may replace it: the
    // new content is first used by the next pass. Its derived forms are the updater's.
    kReplaceable,
    // One of the application's programs: a release replaces it like any other file.
    kApplications,
};

struct DirectoryName {
    const char* name;
    bool directory;
    NameRole role;
};

// The table, in the order docs/application-directory.md lists it.
extern const DirectoryName kDirectoryNames[];
extern const std::size_t kDirectoryNameCount;

// An element as Windows matches it against a name on disk: without trailing dots and
// spaces, ASCII letters in lower case. Every name of the table is ASCII, so this is the
// whole of the system's comparison for them, and it is made on every platform, so that one
// manifest means the same on both.
std::wstring AsWindowsMatches(std::wstring element);

// The role of the name a relative entry (elements split on `\` and `/`) gives, or false
// when it names nothing of the table: also a form derived from a table name, anything
// under one of its directories, and an 8.3 short name that Windows may resolve to one of
// them (`UPDA~V2Z`, `UPDATE~1.PUB`).
bool RoleOfEntry(const std::wstring& entry, NameRole& role);

// Whether a name the updater chooses itself (a temporary or aside name, given as a relative
// entry) would land on one of the table's names other than the application's programs:
// RoleOfEntry without the derived forms, since a file's own copy and aside names are
// derived forms of that file's name (`update_key.pubup`).
bool IsUpdatersOwnName(const std::wstring& entry);

// Whether an element names a Windows device: CON, PRN, AUX, NUL, COM1-9, LPT1-9 (also with
// the superscript digits ¹ ² ³), CONIN$ or CONOUT$, in any case, with or without an
// extension, trailing dots or spaces. Windows opens the device for such a name in any
// directory, so no file can be installed at it.
bool IsDeviceName(std::wstring_view element);

}  // namespace vlto::update
