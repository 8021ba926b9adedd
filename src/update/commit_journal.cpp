#include "update/commit_journal.hpp"

#include "update/entry_path.hpp"
#include "update/minisign.hpp"
#include "update/pass_files.hpp"
#include "update/release_index.hpp"
#include "update/release_record.hpp"
#include "update/release_sequence.hpp"
#include "update/wide_text.hpp"

#include <set>
#include <string_view>
#include <vector>

namespace vlto::update {
namespace fs = boost::filesystem;

const char kRefusedJournalName[] = "update_journal.refused";
const char kRefusedCommittedJournalName[] = "update_committed.refused";

namespace {

const char kJournalFormatLine[] = "vlto-update-journal 2";
// What the previous release of the updater wrote: no identities.
const char kFirstJournalFormatLine[] = "vlto-update-journal 1";
// A journal lists the files of one index, which is at most 16 MiB of text, and adds a few
// bytes to each of them.
constexpr std::size_t kMaxJournalBytes = 32 * 1024 * 1024;

using Identity = CommitJournal::Identity;

fs::path AlternativeName(const fs::path& installed, const char* suffix, int alternative) {
    // Built on the wide path itself, so it matches the installed name whatever characters
    // that holds.
    fs::path name = installed;
    name += suffix;
    if (alternative > 0) name += "~" + std::to_string(alternative);
    return name;
}

// The same name as the report gives it: the index path and the suffix.
std::string AlternativeText(const std::string& indexPath, const char* suffix, int alternative) {
    std::string name = indexPath + suffix;
    if (alternative > 0) name += "~" + std::to_string(alternative);
    return name;
}

std::string IdentityText(const Identity& identity) {
    if (!identity) return "-";
    return std::to_string(identity->volume) + ":" + std::to_string(identity->file);
}

bool ParseIdentity(std::string_view text, Identity& identity) {
    identity.reset();
    if (text == "-") return true;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    platform::FileIdentity parsed;
    if (!ParseIndexNumber(text.substr(0, colon), parsed.volume) ||
        !ParseIndexNumber(text.substr(colon + 1), parsed.file)) {
        return false;
    }
    identity = parsed;
    return true;
}

struct JournalLine {
    std::string path;
    int temporary = 0;
    int aside = CommitJournal::kNotRenamed;
    Identity temporaryIdentity;
    Identity asideIdentity;
};

bool ParseAlternative(std::string_view text, int& value, bool allowNone) {
    if (allowNone && text == "-") {
        value = CommitJournal::kNewFile;
        return true;
    }
    if (allowNone && text == "?") {
        value = CommitJournal::kNotRenamed;
        return true;
    }
    std::uint64_t number = 0;
    if (!ParseIndexNumber(text, number) || number > 1000) return false;
    value = static_cast<int>(number);
    return true;
}

// Splits off the text up to the next space.
bool NextField(std::string_view& line, std::string_view& field) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    field = line.substr(0, space);
    line.remove_prefix(space + 1);
    return true;
}

// The journal as written; false for anything else, which no run of the updater writes.
bool ParseJournal(std::string_view text, std::uint64_t& sequence,
                  std::optional<std::uint64_t>& previous,
                  std::optional<std::string>& previousSigners, std::vector<JournalLine>& lines) {
    std::vector<std::string_view> all;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return false;
        all.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (all.size() < 3) return false;
    const bool identified = all[0] == kJournalFormatLine;
    if (!identified && all[0] != kFirstJournalFormatLine) return false;
    constexpr std::string_view kSequence = "sequence ";
    constexpr std::string_view kPrevious = "previous ";
    if (all[1].substr(0, kSequence.size()) != kSequence ||
        !ParseIndexNumber(all[1].substr(kSequence.size()), sequence)) {
        return false;
    }
    if (all[2].substr(0, kPrevious.size()) != kPrevious) return false;
    const std::string_view before = all[2].substr(kPrevious.size());
    std::uint64_t number = 0;
    if (before == "-") {
        previous.reset();
    } else if (ParseIndexNumber(before, number)) {
        previous = number;
    } else {
        return false;
    }
    std::size_t first = 3;
    previousSigners.reset();
    if (identified) {
        constexpr std::string_view kSignedBy = "signed-by ";
        if (all.size() < 4 || all[3].substr(0, kSignedBy.size()) != kSignedBy) return false;
        const std::string_view signers = all[3].substr(kSignedBy.size());
        if (signers.empty() || signers.find(' ') != std::string_view::npos) return false;
        previousSigners = signers == "-" ? std::string() : std::string(signers);
        first = 4;
    }
    for (std::size_t i = first; i < all.size(); ++i) {
        std::string_view line = all[i];
        std::string_view temporary, temporaryIdentity, aside, asideIdentity;
        JournalLine parsed;
        if (!NextField(line, temporary) ||
            (identified && !NextField(line, temporaryIdentity)) || !NextField(line, aside) ||
            (identified && !NextField(line, asideIdentity))) {
            return false;
        }
        parsed.path = std::string(line);
        if (!ParseAlternative(temporary, parsed.temporary, false) ||
            !ParseAlternative(aside, parsed.aside, true) || !IsIndexablePath(parsed.path)) {
            return false;
        }
        if (identified && (!ParseIdentity(temporaryIdentity, parsed.temporaryIdentity) ||
                           !ParseIdentity(asideIdentity, parsed.asideIdentity))) {
            return false;
        }
        lines.push_back(std::move(parsed));
    }
    return true;
}

// Whether the file at `file` is the one the journal recorded there; with no identity
// recorded, whether it is this user's own, which is all a file of the pass can be known by.
bool IsRecordedFile(const fs::path& file, const Identity& recorded) {
    platform::FileIdentity found;
    if (platform::IdentifyFile(file, found) != 0) return false;
    return recorded ? platform::SameFile(found, *recorded) : found.own;
}

// Puts the record of the installed release back as it stood before the commit, if the
// commit had changed it: what else stands there is not this commit's to touch.
platform::Status RestoreSequence(const fs::path& app, std::uint64_t sequence,
                                 const std::optional<std::uint64_t>& previous) {
    std::uint64_t recorded = 0;
    if (!ReadRecordedSequence(app, recorded) || recorded != sequence) return 0;
    if (previous) return *previous == sequence ? 0 : RecordSequence(app, *previous);
    if (const platform::Status removed = platform::Remove(app / kSequenceRecordName)) return removed;
    return platform::FlushDirectory(app);
}

}  // namespace

fs::path TemporaryNameOf(const fs::path& installed, int alternative) {
    return AlternativeName(installed, kTemporarySuffix, alternative);
}

fs::path AsideNameOf(const fs::path& installed, int alternative) {
    return AlternativeName(installed, kAsideSuffix, alternative);
}

CommitJournal::CommitJournal(std::uint64_t sequence, std::optional<std::uint64_t> previous,
                             const std::string& previousSigners) {
    text_ = std::string(kJournalFormatLine) + "\nsequence " + std::to_string(sequence) +
            "\nprevious " + (previous ? std::to_string(*previous) : std::string("-")) +
            "\nsigned-by " + (previousSigners.empty() ? std::string("-") : previousSigners) + "\n";
}

void CommitJournal::Add(const std::string& indexPath, int temporary,
                        const Identity& temporaryIdentity, int aside,
                        const Identity& asideIdentity) {
    text_ += std::to_string(temporary);
    text_ += ' ';
    text_ += IdentityText(temporaryIdentity);
    text_ += ' ';
    text_ += aside == kNewFile ? std::string("-")
             : aside == kNotRenamed ? std::string("?")
                                    : std::to_string(aside);
    text_ += ' ';
    text_ += IdentityText(asideIdentity);
    text_ += ' ';
    text_ += indexPath;
    text_ += '\n';
}

platform::Status CommitJournal::Write(const fs::path& app) const {
    // Flushed before it is in place: a journal that names files must be whole.
    if (const platform::Status written = ReplaceWithNewContent(app / kJournalName, text_))
        return written;
    return platform::FlushDirectory(app);
}

namespace {

// What became of one journal.
struct JournalRecovery {
    const fs::path& app;
    UpdateReport& report;
    const char* name;
    bool finishing;
};

// Renames a journal that is not the updater's own out of the way, so that it neither
// steers this run nor stands in the way of a commit.
Outcome SetAside(const JournalRecovery& journal, const fs::path& file, const char* refusedName) {
    journal.report.Skipped(journal.name, Refused(Refusal::kJournalNotOwn, Step::kRecovery, file));
    const fs::path refused = journal.app / refusedName;
    platform::Status moved = platform::Move(file, refused);
    if (moved != 0 && StandsAt(refused)) {
        // Whatever stands at the updater's own name for it (a directory another user put
        // there, an earlier refused journal) goes first. Best effort: the move after it
        // says whether the name was cleared.
        IgnoreOutcome(platform::RemoveTree(refused));
        if (StandsAt(refused)) IgnoreOutcome(platform::Remove(refused));
        moved = platform::Move(file, refused);
    }
    if (moved != 0) return SystemFailure(moved, Step::kRecovery, file);
    return SystemFailure(platform::FlushDirectory(journal.app), Step::kFlush, journal.app);
}

Outcome RecoverJournal(const JournalRecovery& journal, const char* refusedName) {
    const fs::path file = journal.app / journal.name;
    if (IsFreeName(file)) return Succeeded();

    std::string text;
    platform::FileIdentity identity;
    const platform::Status read = platform::ReadOwnFile(file, kMaxJournalBytes, text, identity);
    if (platform::IsNotFound(read)) return Succeeded();
    if (read == 0 && !identity.own) return SetAside(journal, file, refusedName);
    std::uint64_t sequence = 0;
    std::optional<std::uint64_t> previous;
    std::optional<std::string> previousSigners;
    std::vector<JournalLine> lines;
    if (read != 0 || !ParseJournal(text, sequence, previous, previousSigners, lines))
        return Refused(Refusal::kJournalDamaged, Step::kRecovery, file);
    text.clear();
    text.shrink_to_fit();

    const bool finishing = journal.finishing;
    const fs::path& app = journal.app;
    Outcome failure;
    const auto fail = [&](platform::Status status, Step step, const fs::path& path) {
        if (status != 0 && !failure.failed()) failure = SystemFailure(status, step, path);
    };
    const auto leaveAlone = [&](const std::string& name, const fs::path& path) {
        journal.report.Skipped(name, Refused(Refusal::kNotRecordedFile, Step::kRecovery, path));
    };
    std::set<fs::path> directories;
    EnsuredDirectories backupDirectories;
    // The lines of one directory follow each other: its judgement serves them all.
    ContainmentCheck containment(app);
    for (const JournalLine& line : lines) {
        const fs::path relative = EntryPath(WideFromUtf8(line.path));
        const fs::path installed = app / relative;
        // The journal lies in a directory others may write: it moves nothing out of it.
        if (!containment.ParentStaysInside(installed)) {
            if (!failure.failed())
                failure = Refused(Refusal::kLinkLeadsOut, Step::kRecovery, installed.parent_path());
            continue;
        }
        const fs::path temporary = TemporaryNameOf(installed, line.temporary);
        // Only a directory something was done in is flushed: most of those the journal
        // names may not even exist when the pass was cut short early.
        const auto change = [&](platform::Status status, Step step, const fs::path& path) {
            directories.insert(installed.parent_path());
            fail(status, step, path);
        };
        if (line.aside >= 0) {
            const fs::path aside = AsideNameOf(installed, line.aside);
            platform::FileStatus kind;
            const platform::Status queried =
                platform::QueryFile(aside, platform::Links::kNotFollowed, kind);
            if (queried != 0 || kind.type != platform::FileType::kNone) {
                if (!IsRecordedFile(aside, line.asideIdentity)) {
                    // The pass never made it there (it was cut short before), so what
                    // stands there is someone else's and the installed file is as it was.
                    leaveAlone(AlternativeText(line.path, kAsideSuffix, line.aside), aside);
                } else if (finishing) {
                    // The old content becomes the file's backup, replacing an older one
                    // by the rename itself; only a regular file is worth one (a FIFO or a
                    // device is not).
                    const fs::path backup = app / kBackupDirectoryName / relative;
                    bool kept = false;
                    if (queried == 0 && kind.type == platform::FileType::kRegular &&
                        containment.ParentStaysInside(backup) &&
                        backupDirectories.Ensure(backup.parent_path()) == 0) {
                        kept = platform::Move(aside, backup) == 0;
                        directories.insert(installed.parent_path());
                        directories.insert(backup.parent_path());
                    }
                    // Without a backup the update still stands, as it always has.
                    if (!kept) change(platform::Remove(aside), Step::kRecovery, aside);
                } else {
                    change(platform::Move(aside, installed), Step::kRecovery, installed);
                    // Where the aside name was a second link to the installed file, the
                    // move does nothing and the extra name stays.
                    if (!IsFreeName(aside)) change(platform::Remove(aside), Step::kRecovery, aside);
                }
            }
        } else if (line.aside == CommitJournal::kNewFile && !finishing && StandsAt(installed)) {
            // The release added this file if its copy was renamed in: the installed name
            // then holds the copy the journal recorded. Without a recorded copy, what
            // the previous release judged by: the copy's name is free.
            const bool renamedIn = line.temporaryIdentity
                                       ? IsRecordedFile(installed, line.temporaryIdentity)
                                       : IsFreeName(temporary) && IsRecordedFile(installed, {});
            if (renamedIn) {
                change(platform::Remove(installed), Step::kRecovery, installed);
            } else if (IsFreeName(temporary)) {
                leaveAlone(line.path, installed);
            }
        }
        // Once the commit point has passed, every copy was renamed in before it: only an
        // undone commit can leave one.
        if (!finishing && StandsAt(temporary)) {
            if (IsRecordedFile(temporary, line.temporaryIdentity)) {
                change(platform::Remove(temporary), Step::kRecovery, temporary);
            } else {
                leaveAlone(AlternativeText(line.path, kTemporarySuffix, line.temporary), temporary);
            }
        }
    }
    if (!finishing) {
        // The release record goes back first: its signers decide whether the sequence
        // record counts at all once a root drops a key, so it must never name the undone
        // release's signers beside the sequence of the release before.
        if (previousSigners)
            fail(RestoreSigners(app, *previousSigners), Step::kRecord, app / kReleaseRecordName);
        fail(RestoreSequence(app, sequence, previous), Step::kRecord, app / kSequenceRecordName);
    }
    for (const fs::path& directory : directories)
        fail(platform::FlushDirectory(directory), Step::kFlush, directory);
    if (failure.failed()) return failure;
    fail(platform::Remove(file), Step::kRecovery, file);
    fail(platform::FlushDirectory(app), Step::kFlush, app);
    return failure;
}

}  // namespace

Outcome RecoverCommit(const fs::path& app, UpdateReport& report) {
    platform::JudgeKeptDirectoriesAgain();
    // The committed journal first: its release stands, and a pending one can only have
    // been begun after it. Each failure keeps its journal for the next run.
    const Outcome finished =
        RecoverJournal({app, report, kCommittedJournalName, true}, kRefusedCommittedJournalName);
    if (finished.failed()) report.Failed(kCommittedJournalName, finished);
    const Outcome undone = RecoverJournal({app, report, kJournalName, false}, kRefusedJournalName);
    if (undone.failed()) report.Failed(kJournalName, undone);
    return finished.failed() ? finished : undone;
}

}  // namespace vlto::update
