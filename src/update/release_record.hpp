// `update_release_record`: what the installed releases have shown this application
// directory that a later index must live up to, beside `update_sequence` and written with
// the same commit. UTF-8 text, every line ending with LF:
//
//     vlto-release-record 1
//     bound-to-base 1
//
// The first line names the format; each other line is `KEY SP VALUE`, each key at most
// once, in any order. A fact that is absent has its value of an install that has seen
// nothing (ReleaseRecord's defaults), and is not written.
//
//     bound-to-base 1    an index that names its base URL was installed: from then on an
//                        index that names none is refused
//     valid-seen 1       an index with a `valid` line was installed: from then on an index
//                        without one is refused
//     valid-from S       the latest FROM of the `valid` lines installed: the time now is
//                        never taken to be earlier, whatever the clock says
//     signed-by K,K      the release keys (base64 key lines) whose signatures vouched for
//                        the installed release: once the installed root lists one of them
//                        no more, the recorded sequence counts as that root's floor
//
// The record is read only when it is the updater's own: a regular file, not a link,
// owned by the user the updater runs as and writable by nobody else. Anything else that
// stands at the name was not written by the updater and counts as no record (another
// user can plant such a file but cannot replace the updater's own). The updater's own
// file that cannot be read or does not hold the format (a damaged disk; nothing the
// updater writes is ever seen half-written) counts as a record of every fact at the
// value its row gives for damage: the strictest, so that damage never relaxes a check,
// except for the facts no value of which can be taken for granted (the times and the
// signers, release_record.cpp says why). The next release installed writes it whole again.
#pragma once

#include "platform/platform.hpp"
#include "update/own_names.hpp"
#include "update/release_index.hpp"
#include "update/update_root.hpp"

#include <boost/filesystem/path.hpp>

#include <string>
#include <string_view>

namespace vlto::update {

// The facts of the record. A new fact is one member here and one row of the record's
// table of keys (release_record.cpp), which gives its key and its strictest value.
struct ReleaseRecord {
    bool boundToBase = false;
    bool validSeen = false;
    std::uint64_t validFrom = 0;
    std::string signedBy;

    bool operator==(const ReleaseRecord& other) const;
    bool operator!=(const ReleaseRecord& other) const { return !(*this == other); }
};

enum class RecordSource {
    kNone,     // nothing stands at the name
    kRead,     // the updater's own record, read whole
    kForeign,  // something not the updater's own stands there: counted as none
    kDamaged,  // the updater's own file, unreadable or malformed: counted strictest
};

// The record's text, and the record a text holds (false when it is malformed).
std::string ReleaseRecordText(const ReleaseRecord& record);
bool ParseReleaseRecord(std::string_view text, ReleaseRecord& record);

// The record of `applicationDirectory`, as the rules above count it.
ReleaseRecord ReadReleaseRecord(const boost::filesystem::path& applicationDirectory,
                                RecordSource* source = nullptr);

// Whether every key of a record's `signed-by` value is one of `root`'s release keys; true
// when the value names none (a record from before it was kept, or a damaged one).
bool SignersStillListed(const std::string& signedBy, const UpdateRoot& root);

// Records what installing `index` shows, with what the record held: written to a
// temporary name, flushed and put in place in one step, then the directory flushed, as
// the sequence record is. Nothing is written when the updater's own record already says
// it all, or when there is none (or a foreign file) and there is nothing to say. A
// commit undone later puts the signers back (RestoreSigners) and leaves the rest: those
// facts say what a genuine index showed, which stays true whether or not its release
// stayed installed.
// Returns the system error code of the step that failed, or 0.
[[nodiscard]] platform::Status RecordInstalledIndex(const boost::filesystem::path& applicationDirectory,
                                      const ReleaseIndex& index);

// Puts `signedBy` back as the record's signers, for a commit that is undone: the other
// facts stay, as they say what a genuine index showed. Nothing is written unless the
// updater's own record names other signers. Returns the system error code, or 0.
[[nodiscard]] platform::Status RestoreSigners(const boost::filesystem::path& applicationDirectory,
                                const std::string& signedBy);

}  // namespace vlto::update
