// The record of a release's commit, kept so that a run cut short at any point between the
// first rename and the last can be undone, and one cut short after its commit point can be
// finished, by the next run, before it does anything else.
//
// While the commit is open the record is `update_journal`; its commit point is the rename
// of that file to `update_committed`. Both are UTF-8 text, every line ending with LF:
//
//     vlto-update-journal 1
//     sequence 20261221031500
//     previous 20261101120000        (or "previous -" when nothing was recorded)
//     0 0 lib/engine.dll             (temporary and aside alternative, then the path)
//     1 - lang/new.dat               ("-": the file was not installed before)
//     2 ? readme.txt                 ("?": nothing of it renamed yet, only copied)
//
// The journal is first written before any copy is made beside an installed file, with
// every aside "?", so that a run cut short while it copies leaves nothing behind for good;
// it is written again, with the asides, just before the first rename.
// Paths are the release index's, `/` between directories. For each file the temporary name
// holds its new content, and the aside name (when there is one) its old content, until the
// commit has been finished or undone.
#pragma once

#include "platform/platform.hpp"
#include "update/outcome.hpp"
#include "update/own_names.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vlto::update {

// The journal of one commit, built line by line before it is written.
class CommitJournal {
public:
    CommitJournal(std::uint64_t sequence, std::optional<std::uint64_t> previous);
    // One file of the release. `aside`: kNewFile, kNotRenamed or its alternative.
    static constexpr int kNewFile = -1;
    static constexpr int kNotRenamed = -2;
    void Add(const std::string& indexPath, int temporary, int aside);
    // Writes the journal and makes it durable, with the directory that holds it.
    platform::Status Write(const boost::filesystem::path& applicationDirectory) const;

private:
    std::string text_;
};

// The names a file of the release passes through during its commit.
boost::filesystem::path TemporaryNameOf(const boost::filesystem::path& installed, int alternative);
boost::filesystem::path AsideNameOf(const boost::filesystem::path& installed, int alternative);

// Finishes (after the commit point) or undoes (before it) a commit that a run left, as the
// journal on disk says; nothing when there is none. An undo puts every installed file back
// on its old content, removes what the release added and the copies it left, and puts the
// sequence record back. A finish keeps each file's old content as its backup. The journal
// goes only once all of that has been done; a failure leaves it for the next run and
// is returned.
Outcome RecoverCommit(const boost::filesystem::path& applicationDirectory);

}  // namespace vlto::update
