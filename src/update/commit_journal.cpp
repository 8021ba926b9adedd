#include "update/commit_journal.hpp"

#include "update/entry_path.hpp"
#include "update/minisign.hpp"
#include "update/pass_files.hpp"
#include "update/release_index.hpp"
#include "update/release_sequence.hpp"
#include "update/wide_text.hpp"

#include <set>
#include <string_view>
#include <vector>

namespace vlto::update {
namespace fs = boost::filesystem;

namespace {

const char kJournalFormatLine[] = "vlto-update-journal 1";
// A journal lists the files of one index, which is at most 16 MiB of text, and adds a few
// bytes to each of them.
constexpr std::size_t kMaxJournalBytes = 32 * 1024 * 1024;

fs::path AlternativeName(const fs::path& installed, const char* suffix, int alternative) {
    // Built on the wide path itself, so it matches the installed name whatever characters
    // that holds.
    fs::path name = installed;
    name += suffix;
    if (alternative > 0) name += "~" + std::to_string(alternative);
    return name;
}

bool IsRegularFile(const fs::path& file) {
    platform::FileStatus status;
    return platform::QueryFile(file, platform::Links::kNotFollowed, status) == 0 &&
           status.type == platform::FileType::kRegular;
}

struct JournalLine {
    std::string path;
    int temporary = 0;
    int aside = CommitJournal::kNotRenamed;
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

// The journal as written; false for anything else, which no run of the updater writes.
bool ParseJournal(std::string_view text, std::uint64_t& sequence,
                  std::optional<std::uint64_t>& previous, std::vector<JournalLine>& lines) {
    std::vector<std::string_view> all;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return false;
        all.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (all.size() < 3 || all[0] != kJournalFormatLine) return false;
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
    for (std::size_t i = 3; i < all.size(); ++i) {
        const std::string_view line = all[i];
        const std::size_t first = line.find(' ');
        const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos) return false;
        JournalLine parsed;
        parsed.path = std::string(line.substr(second + 1));
        if (!ParseAlternative(line.substr(0, first), parsed.temporary, false) ||
            !ParseAlternative(line.substr(first + 1, second - first - 1), parsed.aside, true) ||
            !IsIndexablePath(parsed.path)) {
            return false;
        }
        lines.push_back(std::move(parsed));
    }
    return true;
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

CommitJournal::CommitJournal(std::uint64_t sequence, std::optional<std::uint64_t> previous) {
    text_ = std::string(kJournalFormatLine) + "\nsequence " + std::to_string(sequence) +
            "\nprevious " + (previous ? std::to_string(*previous) : std::string("-")) + "\n";
}

void CommitJournal::Add(const std::string& indexPath, int temporary, int aside) {
    text_ += std::to_string(temporary);
    text_ += ' ';
    text_ += aside == kNewFile ? std::string("-")
             : aside == kNotRenamed ? std::string("?")
                                    : std::to_string(aside);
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

Outcome RecoverCommit(const fs::path& app) {
    const fs::path committed = app / kCommittedJournalName;
    const fs::path pending = app / kJournalName;
    const bool finishing = !IsFreeName(committed);
    if (!finishing && IsFreeName(pending)) return Succeeded();
    const fs::path& journal = finishing ? committed : pending;

    std::string text;
    std::uint64_t sequence = 0;
    std::optional<std::uint64_t> previous;
    std::vector<JournalLine> lines;
    if (!ReadSmallFile(journal, text, kMaxJournalBytes) ||
        !ParseJournal(text, sequence, previous, lines)) {
        return Refused(Refusal::kJournalDamaged, Step::kRecovery, journal);
    }
    text.clear();
    text.shrink_to_fit();

    Outcome failure;
    const auto fail = [&](platform::Status status, Step step, const fs::path& path) {
        if (status != 0 && !failure.failed()) failure = SystemFailure(status, step, path);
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
                if (finishing) {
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
        } else if (line.aside == CommitJournal::kNewFile && !finishing && IsFreeName(temporary) &&
                   !IsFreeName(installed)) {
            // The release added this file, and its copy is gone because it was renamed in.
            change(platform::Remove(installed), Step::kRecovery, installed);
        }
        // Once the commit point has passed, every copy was renamed in before it: only an
        // undone commit can leave one. A copy is a regular file: whatever else stands at
        // its name (a directory `Startup` that Windows matches with `startup`) is not this
        // commit's, and is left as it is.
        if (!finishing && IsRegularFile(temporary))
            change(platform::Remove(temporary), Step::kRecovery, temporary);
    }
    if (!finishing) fail(RestoreSequence(app, sequence, previous), Step::kRecord, app / kSequenceRecordName);
    for (const fs::path& directory : directories)
        fail(platform::FlushDirectory(directory), Step::kFlush, directory);
    if (failure.failed()) {
        // A commit that cannot be undone yet holds back every later pass. One that has
        // been applied does not: its leftovers are tried again next time.
        return finishing ? Succeeded() : failure;
    }
    fail(platform::Remove(journal), Step::kRecovery, journal);
    fail(platform::FlushDirectory(app), Step::kFlush, app);
    return finishing ? Succeeded() : failure;
}

}  // namespace vlto::update
