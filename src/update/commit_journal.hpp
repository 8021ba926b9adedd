// The record of a release's commit, kept so that a run cut short at any point between the
// first rename and the last can be undone, and one cut short after its commit point can be
// finished, by the next run, before it does anything else.
//
// While the commit is open the record is `update_journal`; its commit point is the rename
// of that file to `update_committed`. Both are UTF-8 text, every line ending with LF:
//
//     vlto-update-journal 2
//     sequence 20261221031500
//     previous 20261101120000        (or "previous -" when nothing was recorded)
//     signed-by RWQ…,RWT…            (or "signed-by -": the release record's signers before)
//     0 2049:1837 0 2049:1022 lib/engine.dll
//     1 2049:1840 - - lang/new.dat
//     2 - ? - readme.txt
//
// Each file's line holds its temporary alternative and that copy's identity, its aside
// alternative and the aside file's identity, then the path. An identity is
// `VOLUME:FILE` in decimal (device and inode on POSIX, volume serial number and file index
// on Windows), "-" when there is none yet. The aside is "-" when the file was not
// installed before, "?" when nothing of it has been renamed yet, only copied. The aside
// file is the installed file itself under a second name, so its identity is the
// installed file's.
//
// The journal is first written before any copy is made beside an installed file, with
// every aside "?" and no identities, so that a run cut short while it copies leaves
// nothing behind for good; it is written again, with the asides and every identity, just
// before the first rename. Paths are the release index's, `/` between directories. For
// each file the temporary name holds its new content, and the aside name (when there is
// one) its old content, until the commit has been finished or undone.
//
// The application directory may let other users make names in it. So a journal counts
// only when it is this user's own file (platform::FileIdentity::own); any other is set
// aside, renamed to its name with ".refused" added, reported and never acted on. And a
// file at a name the journal gives is moved or removed only when it is the file recorded
// there (by its identity; with none recorded, only when it is this user's own); any other
// is left alone and reported.
//
// Version 1, which the previous release of the updater wrote, lacks the identities and
// is read still: a self-update cut short by that release must be finished or undone by
// this one, or the application would keep a mix. Its files are judged as files without
// an identity are.
#pragma once

#include "platform/platform.hpp"
#include "update/outcome.hpp"
#include "update/own_names.hpp"
#include "update/update_report.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vlto::update {

// Where a journal that is not the updater's own is set aside.
extern const char kRefusedJournalName[];
extern const char kRefusedCommittedJournalName[];

// The journal of one commit, built line by line before it is written.
class CommitJournal {
public:
    // `previousSigners`: the release record's `signed-by` before this commit, which an
    // undo puts back with the sequence record.
    CommitJournal(std::uint64_t sequence, std::optional<std::uint64_t> previous,
                  const std::string& previousSigners);
    // One file of the release. `aside`: kNewFile, kNotRenamed or its alternative.
    static constexpr int kNewFile = -1;
    static constexpr int kNotRenamed = -2;
    using Identity = std::optional<platform::FileIdentity>;
    void Add(const std::string& indexPath, int temporary, const Identity& temporaryIdentity,
             int aside, const Identity& asideIdentity);
    // Writes the journal and makes it durable, with the directory that holds it.
    [[nodiscard]] platform::Status Write(const boost::filesystem::path& applicationDirectory) const;

private:
    std::string text_;
};

// The names a file of the release passes through during its commit.
boost::filesystem::path TemporaryNameOf(const boost::filesystem::path& installed, int alternative);
boost::filesystem::path AsideNameOf(const boost::filesystem::path& installed, int alternative);

// Finishes the commit that `update_committed` records, then undoes the one `update_journal`
// records, as far as each stands: both, every run. An undo puts every installed file back
// on its old content, removes what the release added and the copies it left, and puts the
// sequence record back. A finish keeps each file's old content as its backup. A journal
// goes only once all of that has been done. A journal set aside, and each file left alone,
// is a "skipped" line of `report`. Fails, with a "failed" line named after the journal,
// while either journal still stands: no commit may start then.
Outcome RecoverCommit(const boost::filesystem::path& applicationDirectory, UpdateReport& report);

}  // namespace vlto::update
