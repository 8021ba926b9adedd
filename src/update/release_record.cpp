#include "update/release_record.hpp"

#include "update/minisign.hpp"
#include "update/pass_files.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

namespace vlto::update {
namespace fs = boost::filesystem;


namespace {

constexpr std::string_view kFormatLine = "vlto-release-record 1";
// A few facts of a few dozen bytes each; anything larger is no record of the updater's.
constexpr std::uint64_t kMaxRecordBytes = 4096;

// How a fact of each type is written and read.
bool ParseValue(std::string_view text, bool& value) {
    if (text != "1") return false;  // a fact that is false is not written
    value = true;
    return true;
}
std::optional<std::string> FormatValue(bool value) {
    if (!value) return std::nullopt;
    return std::string("1");
}
[[maybe_unused]] bool ParseValue(std::string_view text, std::uint64_t& value) {
    return ParseIndexNumber(text, value);
}
[[maybe_unused]] std::optional<std::string> FormatValue(std::uint64_t value) {
    if (value == 0) return std::nullopt;
    return std::to_string(value);
}

// Key lines, by commas: each must be the base64 of a minisign public key.
bool ParseValue(std::string_view text, std::string& value) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        PublicKey key;
        if (!ParsePublicKeyLine(text.substr(start, end - start), key)) return false;
        start = end + 1;
    }
    value = std::string(text);
    return true;
}
std::optional<std::string> FormatValue(const std::string& value) {
    if (value.empty()) return std::nullopt;
    return value;
}

// One key of the record: its name, and how its fact is read, written and set to its
// strictest value.
struct RecordKey {
    std::string_view key;
    bool (*parse)(std::string_view text, ReleaseRecord& record);
    std::optional<std::string> (*format)(const ReleaseRecord& record);
    void (*strictest)(ReleaseRecord& record);
};

template <auto Member, auto Strictest>
constexpr RecordKey Key(std::string_view key) {
    return RecordKey{
        key,
        [](std::string_view text, ReleaseRecord& record) { return ParseValue(text, record.*Member); },
        [](const ReleaseRecord& record) { return FormatValue(record.*Member); },
        [](ReleaseRecord& record) { record.*Member = Strictest; },
    };
}
// A fact whose strictest value is its default (a string, which cannot be a template
// argument).
template <auto Member>
constexpr RecordKey DefaultedKey(std::string_view key) {
    return RecordKey{
        key,
        [](std::string_view text, ReleaseRecord& record) { return ParseValue(text, record.*Member); },
        [](const ReleaseRecord& record) { return FormatValue(record.*Member); },
        [](ReleaseRecord& record) { record.*Member = ReleaseRecord{}.*Member; },
    };
}
// Every fact of the record, in the order they are written.
constexpr RecordKey kKeys[] = {
    Key<&ReleaseRecord::boundToBase, true>("bound-to-base"),
    // Unlike a binding, which the vendor sets up once with the base URL, times are a choice
    // a vendor may never have made: set by damage, this fact would refuse every release of
    // such a vendor for good. A damaged record judges by the times each index carries.
    Key<&ReleaseRecord::validSeen, false>("valid-seen"),
    // A damaged record cannot say how late the clock must be; the system's clock alone
    // judges then, since any later time would be a guess that could refuse every index.
    Key<&ReleaseRecord::validFrom, std::uint64_t{0}>("valid-from"),
    // Nor which key signed: the recorded sequence then stands as it is.
    DefaultedKey<&ReleaseRecord::signedBy>("signed-by"),
};
static_assert(std::size(kKeys) <= 64, "keys seen are kept as bits");

ReleaseRecord Strictest() {
    ReleaseRecord record;
    for (const RecordKey& key : kKeys) key.strictest(record);
    return record;
}

// Reads the file at `file` when it is the updater's own.
RecordSource ReadOwnFile(const fs::path& file, std::string& text) {
    platform::FileIdentity identity;
    const platform::Status read = platform::ReadOwnFile(file, kMaxRecordBytes, text, identity);
    if (platform::IsNotFound(read)) return RecordSource::kNone;
    if (read != 0) return RecordSource::kDamaged;
    // A link, a directory, a device, another user's file: not a file the updater wrote.
    if (!identity.own) return RecordSource::kForeign;
    return RecordSource::kRead;
}

}  // namespace

bool ReleaseRecord::operator==(const ReleaseRecord& other) const {
    return ReleaseRecordText(*this) == ReleaseRecordText(other);
}

std::string ReleaseRecordText(const ReleaseRecord& record) {
    std::string text(kFormatLine);
    text += '\n';
    for (const RecordKey& key : kKeys) {
        if (const std::optional<std::string> value = key.format(record)) {
            text += key.key;
            text += ' ';
            text += *value;
            text += '\n';
        }
    }
    return text;
}

bool ParseReleaseRecord(std::string_view text, ReleaseRecord& record) {
    record = ReleaseRecord{};
    if (text.empty() || text.back() != '\n') return false;
    std::size_t start = text.find('\n');
    if (text.substr(0, start) != kFormatLine) return false;
    ++start;
    ReleaseRecord parsed;
    std::uint64_t seen = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return false;
        std::size_t row = 0;
        while (row < std::size(kKeys) && kKeys[row].key != line.substr(0, space)) ++row;
        // A key this updater does not know could say anything: the record is not read.
        if (row == std::size(kKeys)) return false;
        const std::uint64_t bit = std::uint64_t{1} << row;
        if ((seen & bit) != 0 || !kKeys[row].parse(line.substr(space + 1), parsed)) return false;
        seen |= bit;
    }
    record = parsed;
    return true;
}

bool SignersStillListed(const std::string& signedBy, const UpdateRoot& root) {
    std::size_t start = 0;
    while (!signedBy.empty() && start <= signedBy.size()) {
        std::size_t end = signedBy.find(',', start);
        if (end == std::string::npos) end = signedBy.size();
        PublicKey key;
        if (!ParsePublicKeyLine(std::string_view(signedBy).substr(start, end - start), key) ||
            !root.ListsReleaseKey(key)) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

ReleaseRecord ReadReleaseRecord(const fs::path& applicationDirectory, RecordSource* source) {
    std::string text;
    RecordSource found = ReadOwnFile(applicationDirectory / kReleaseRecordName, text);
    ReleaseRecord record;
    if (found == RecordSource::kRead && !ParseReleaseRecord(text, record))
        found = RecordSource::kDamaged;
    if (found == RecordSource::kDamaged) record = Strictest();
    if (source != nullptr) *source = found;
    return record;
}

platform::Status RecordInstalledIndex(const fs::path& applicationDirectory,
                                      const ReleaseIndex& index) {
    RecordSource source = RecordSource::kNone;
    const ReleaseRecord held = ReadReleaseRecord(applicationDirectory, &source);
    ReleaseRecord record = held;
    if (!index.header().base.empty()) record.boundToBase = true;
    if (!index.header().valid.empty()) {
        record.validSeen = true;
        record.validFrom = std::max(record.validFrom, index.header().validFrom);
    }
    record.signedBy = index.signers();
    if (source == RecordSource::kRead && record == held) return 0;
    if (source != RecordSource::kRead && source != RecordSource::kDamaged &&
        record == ReleaseRecord{}) {
        return 0;
    }
    if (const platform::Status written = ReplaceWithNewContent(
            applicationDirectory / kReleaseRecordName, ReleaseRecordText(record))) {
        return written;
    }
    return platform::FlushDirectory(applicationDirectory);
}

platform::Status RestoreSigners(const fs::path& applicationDirectory, const std::string& signedBy) {
    RecordSource source = RecordSource::kNone;
    ReleaseRecord record = ReadReleaseRecord(applicationDirectory, &source);
    if (source != RecordSource::kRead || record.signedBy == signedBy) return 0;
    record.signedBy = signedBy;
    if (const platform::Status written = ReplaceWithNewContent(
            applicationDirectory / kReleaseRecordName, ReleaseRecordText(record))) {
        return written;
    }
    return platform::FlushDirectory(applicationDirectory);
}

}  // namespace vlto::update
