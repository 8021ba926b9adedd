#include "update/release_index.hpp"

#include "update/download_url.hpp"
#include "update/utc_time.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace vlto::update {

namespace {

constexpr std::string_view kFormatLine1 = "vlto-release-index 1";
constexpr std::string_view kFormatLine2 = "vlto-release-index 2";
constexpr std::string_view kFormatLine3 = "vlto-release-index 3";
constexpr std::string_view kCompressedPrefix = "zstd ";
constexpr std::string_view kPatchPrefix = "patch ";
constexpr std::string_view kSequencePrefix = "sequence ";
constexpr std::string_view kExecutableLine = "executable";
constexpr std::size_t kMaxNumberDigits = 20;
constexpr std::size_t kDigestDigits = 64;

// The size of a valid sequence of UTF-8 bytes starting at text[at], or 0 when the bytes
// there are not one: overlong forms, surrogates, values above U+10FFFF and sequences cut
// short are all refused.
std::size_t Utf8SequenceSize(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t size = 0;
    unsigned char secondMin = 0x80;
    unsigned char secondMax = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0) secondMin = 0xA0;  // below: overlong
        if (lead == 0xED) secondMax = 0x9F;  // above: U+D800 to U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0) secondMin = 0x90;  // below: overlong
        if (lead == 0xF4) secondMax = 0x8F;  // above: beyond U+10FFFF
    } else {
        return 0;  // a continuation byte, an overlong 2-byte lead, or beyond U+10FFFF
    }
    if (text.size() - at < size) return 0;
    if (byte(at + 1) < secondMin || byte(at + 1) > secondMax) return 0;
    for (std::size_t i = 2; i < size; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return size;
}

bool IsAcceptableElement(std::string_view element) {
    return !element.empty() && element != "." && element != "..";
}

bool ParseFileLine(std::string_view line, IndexedFile& file, std::string_view& path) {
    const std::size_t lengthEnd = line.find(' ');
    if (lengthEnd == std::string_view::npos) return false;
    if (!ParseIndexNumber(line.substr(0, lengthEnd), file.length)) return false;
    const std::size_t digestStart = lengthEnd + 1;
    const std::size_t pathStart = digestStart + kDigestDigits + 1;
    if (line.size() < pathStart || line[pathStart - 1] != ' ') return false;
    if (!ParseHexDigest(line.substr(digestStart, kDigestDigits), file.sha256)) return false;
    path = line.substr(pathStart);
    return IsIndexablePath(path);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// `patch FROMSHA256 SP` or `zstd `, then a file line's three fields for the form itself.
bool ParseFormLine(std::string_view line, IndexedForm& form, std::string_view& path) {
    if (StartsWith(line, kCompressedPrefix)) {
        form.kind = IndexedForm::Kind::kCompressed;
        line.remove_prefix(kCompressedPrefix.size());
    } else {
        form.kind = IndexedForm::Kind::kPatch;
        line.remove_prefix(kPatchPrefix.size());
        if (line.size() < kDigestDigits + 1 || line[kDigestDigits] != ' ') return false;
        if (!ParseHexDigest(line.substr(0, kDigestDigits), form.source)) return false;
        line.remove_prefix(kDigestDigits + 1);
    }
    return ParseFileLine(line, form.travels, path) && form.travels.length != 0;
}

// A base URL as a request carries it: one printable ASCII word that names a server the
// updater may ask (the manifest's rule), so that it compares byte for byte with the
// manifest's base URL in the same form.
bool ParseBaseValue(std::string_view value, IndexHeader& header) {
    if (value.empty()) return false;
    for (const char c : value) {
        if (c < 0x21 || c > 0x7E || c == '\\') return false;
    }
    if (!IsAllowedBaseUrl(std::wstring(value.begin(), value.end()))) return false;
    header.base = std::string(value);
    return true;
}

// Two times, FROM and UNTIL, each a UTC stamp, one space between, FROM not after UNTIL.
bool ParseValidValue(std::string_view value, IndexHeader& header) {
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return false;
    std::uint64_t from = 0;
    std::uint64_t until = 0;
    if (!ParseUtcStamp(value.substr(0, space), from) ||
        !ParseUtcStamp(value.substr(space + 1), until) || from > until) {
        return false;
    }
    header.valid = std::string(value);
    header.validFrom = from;
    header.validUntil = until;
    return true;
}

bool ParseChannelValue(std::string_view value, IndexHeader& header) {
    if (!IsChannelName(value)) return false;
    header.channel = std::string(value);
    return true;
}

// Basis points, 0 to 10000, by the number rule (no sign, no leading zero).
bool ParseRolloutValue(std::string_view value, IndexHeader& header) {
    std::uint64_t basisPoints = 0;
    if (!ParseIndexNumber(value, basisPoints) || basisPoints > kWholeRollout) return false;
    header.rollout = std::string(value);
    header.rolloutBasisPoints = static_cast<std::uint32_t>(basisPoints);
    return true;
}

// One header line: its keyword, how its value is read into the header, and the value a
// header holds (empty: no line). A line is added to the format by one row here and one
// member of IndexHeader.
struct HeaderLine {
    std::string_view keyword;
    bool (*parse)(std::string_view value, IndexHeader& header);
    std::string_view (*value)(const IndexHeader& header);
};

constexpr HeaderLine kHeaderLines[] = {
    {"base", ParseBaseValue, [](const IndexHeader& header) { return std::string_view(header.base); }},
    {"valid", ParseValidValue,
     [](const IndexHeader& header) { return std::string_view(header.valid); }},
    {"channel", ParseChannelValue,
     [](const IndexHeader& header) { return std::string_view(header.channel); }},
    {"rollout", ParseRolloutValue,
     [](const IndexHeader& header) { return std::string_view(header.rollout); }},
};
static_assert(std::size(kHeaderLines) <= 32, "header lines seen are kept as bits");

// Reads one header line into `header`; false for an unknown keyword, one already in
// `seen`, or a malformed value.
bool ParseHeaderLine(std::string_view line, IndexHeader& header, std::uint32_t& seen) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view keyword = line.substr(0, space);
    for (std::size_t row = 0; row < std::size(kHeaderLines); ++row) {
        if (kHeaderLines[row].keyword != keyword) continue;
        const std::uint32_t bit = std::uint32_t{1} << row;
        if ((seen & bit) != 0) return false;
        seen |= bit;
        return kHeaderLines[row].parse(line.substr(space + 1), header);
    }
    return false;
}

bool StartsWithDigit(std::string_view line) {
    return !line.empty() && line[0] >= '0' && line[0] <= '9';
}

}  // namespace

bool ParseIndexNumber(std::string_view digits, std::uint64_t& value) {
    if (digits.empty() || digits.size() > kMaxNumberDigits) return false;
    if (digits[0] == '0' && digits.size() > 1) return false;
    std::uint64_t parsed = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') return false;
        const auto unit = static_cast<std::uint64_t>(digit - '0');
        if (parsed > (std::numeric_limits<std::uint64_t>::max() - unit) / 10) return false;
        parsed = parsed * 10 + unit;
    }
    value = parsed;
    return true;
}

bool IsChannelName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '.') return false;
    }
    return true;
}

bool IsIndexablePath(std::string_view path) {
    if (path.empty() || path.size() > kMaxIndexedPathBytes) return false;
    std::size_t elementStart = 0;
    std::size_t at = 0;
    while (at < path.size()) {
        const unsigned char byte = static_cast<unsigned char>(path[at]);
        if (byte < 0x20 || byte == 0x7F || byte == '\\') return false;
        if (byte == '/') {
            if (!IsAcceptableElement(path.substr(elementStart, at - elementStart))) return false;
            elementStart = ++at;
            continue;
        }
        const std::size_t size = Utf8SequenceSize(path, at);
        if (size == 0) return false;
        at += size;
    }
    return IsAcceptableElement(path.substr(elementStart));
}

bool IndexHeaderText(const IndexHeader& header, std::string& text) {
    text.clear();
    std::uint32_t seen = 0;
    for (const HeaderLine& row : kHeaderLines) {
        const std::string_view value = row.value(header);
        if (value.empty()) continue;
        std::string line = std::string(row.keyword) + ' ' + std::string(value);
        // The line written is one the parser takes back as it stands.
        IndexHeader parsed;
        if (!ParseHeaderLine(line, parsed, seen)) return false;
        text += line;
        text += '\n';
    }
    return true;
}

bool ReleaseIndex::Parse(std::string_view text, IndexFault* fault) {
    sequence_ = 0;
    version_ = 0;
    header_ = IndexHeader{};
    filesDigest_ = Sha256Digest{};
    paths_.clear();
    paths_.shrink_to_fit();
    records_.clear();
    records_.shrink_to_fit();
    forms_.clear();
    forms_.shrink_to_fit();
    std::size_t lineNumber = 0;
    const auto refuse = [&](std::string expected) {
        if (fault != nullptr) *fault = IndexFault{lineNumber, std::move(expected)};
        return false;
    };
    if (text.size() > kMaxReleaseIndexBytes) return refuse("at most 16 MiB of text");
    if (text.empty() || text.back() != '\n') return refuse("text whose every line ends with LF");

    // Every line ends with an LF, the last one included, so each line is what lies
    // between one LF and the next.
    std::size_t lineStart = 0;
    const auto nextLine = [&]() {
        const std::size_t end = text.find('\n', lineStart);
        const std::string_view line = text.substr(lineStart, end - lineStart);
        lineStart = end + 1;
        ++lineNumber;
        return line;
    };
    const std::string_view formatLine = nextLine();
    int version = 0;
    if (formatLine == kFormatLine1) {
        version = 1;
    } else if (formatLine == kFormatLine2) {
        version = 2;
    } else if (formatLine == kFormatLine3) {
        version = 3;
    } else {
        return refuse("the format line \"vlto-release-index 1\", \"2\" or \"3\"");
    }
    if (lineStart == text.size()) {
        ++lineNumber;
        return refuse("the line \"sequence NUMBER\"");
    }
    const std::string_view sequenceLine = nextLine();
    std::uint64_t sequence = 0;
    if (sequenceLine.substr(0, kSequencePrefix.size()) != kSequencePrefix ||
        !ParseIndexNumber(sequenceLine.substr(kSequencePrefix.size()), sequence)) {
        return refuse("the line \"sequence NUMBER\" (decimal digits, no leading zero)");
    }
    // Header lines, up to the first line that begins with a digit: a file line. In an
    // older version such a line is left to the file lines, which reject it.
    IndexHeader header;
    if (version >= 3) {
        std::uint32_t seen = 0;
        while (lineStart < text.size()) {
            const std::size_t end = text.find('\n', lineStart);
            const std::string_view line = text.substr(lineStart, end - lineStart);
            if (StartsWithDigit(line)) break;
            ++lineNumber;
            if (!ParseHeaderLine(line, header, seen)) {
                return refuse("a header line (\"base URL\" or \"valid FROM UNTIL\", each at most "
                              "once) or a file line (LENGTH SHA256 PATH)");
            }
            lineStart = end + 1;
        }
    }
    if (lineStart == text.size()) {
        ++lineNumber;
        return refuse("a file line (LENGTH SHA256 PATH): the index lists no file");
    }
    const std::size_t filesStart = lineStart;

    // Checked first, with each path's offset into `text`; copied into one string of
    // exactly the paths' size once the whole index has passed. A version 1 text has no
    // form lines, so its lines count its files.
    std::vector<Record> records;
    std::vector<FormRecord> forms;
    if (version == 1) {
        records.reserve(static_cast<std::size_t>(
            std::count(text.begin() + static_cast<std::ptrdiff_t>(lineStart), text.end(), '\n')));
    }
    std::size_t pathBytes = 0;
    std::string_view previous;
    while (lineStart < text.size()) {
        const std::string_view line = nextLine();
        std::string_view path;
        if (version >= 3 && line == kExecutableLine) {
            // Right after its file line: once per file, never after one of its forms.
            if (records.empty() || records.back().executable ||
                (!forms.empty() && forms.back().filePosition == records.size() - 1)) {
                return refuse("\"executable\" only right after its file's line, once");
            }
            records.back().executable = true;
            continue;
        }
        if (version >= 2 && (StartsWith(line, kCompressedPrefix) || StartsWith(line, kPatchPrefix))) {
            FormRecord record;
            if (records.empty()) return refuse("a file line before the forms of its file");
            if (!ParseFormLine(line, record.form, path)) {
                return refuse(record.form.kind == IndexedForm::Kind::kCompressed
                                  ? "a compressed form: \"zstd LENGTH SHA256 PATH\""
                                  : "a patch: \"patch FROMSHA256 LENGTH SHA256 PATH\"");
            }
            const IndexedFile& file = records.back().file;
            record.filePosition = static_cast<std::uint32_t>(records.size() - 1);
            const bool firstOfFile =
                forms.empty() || forms.back().filePosition != record.filePosition;
            if (record.form.kind == IndexedForm::Kind::kCompressed) {
                if (!firstOfFile) return refuse("one compressed form per file, before its patches");
            } else {
                if (record.form.source == file.sha256)
                    return refuse("a patch from another file than its own");
                if (!firstOfFile && forms.back().form.kind == IndexedForm::Kind::kPatch &&
                    !(forms.back().form.source < record.form.source)) {
                    return refuse("patches sorted by their source's digest, each once");
                }
            }
            record.pathOffset = static_cast<std::uint32_t>(path.data() - text.data());
            record.pathSize = static_cast<std::uint32_t>(path.size());
            pathBytes += path.size();
            forms.push_back(record);
            continue;
        }
        Record record;
        if (!ParseFileLine(line, record.file, path)) {
            return refuse("a file line: LENGTH SHA256 PATH (decimal length, 64 hex digits, a "
                          "relative path with '/' between its elements)");
        }
        if (!records.empty() && !(previous < path))
            return refuse("file lines sorted by their path, each path once");
        previous = path;
        // The text is at most 16 MiB, so offsets and sizes fit in 32 bits.
        record.pathOffset = static_cast<std::uint32_t>(path.data() - text.data());
        static_assert(kMaxIndexedPathBytes <= 0xFFFF, "a path's size fits in 16 bits");
        record.pathSize = static_cast<std::uint16_t>(path.size());
        pathBytes += path.size();
        records.push_back(record);
    }
    if (records.empty()) return refuse("a file line (LENGTH SHA256 PATH): the index lists no file");

    std::string paths;
    paths.reserve(pathBytes);
    const auto move = [&](std::uint32_t& offset, std::size_t size) {
        const std::size_t at = paths.size();
        paths.append(text.substr(offset, size));
        offset = static_cast<std::uint32_t>(at);
    };
    for (Record& record : records) move(record.pathOffset, record.pathSize);
    for (FormRecord& record : forms) move(record.pathOffset, record.pathSize);
    records.shrink_to_fit();
    forms.shrink_to_fit();
    // Only a rollout draws by it: an index without one costs no second reading.
    filesDigest_ = header.rollout.empty() ? Sha256Digest{} : Sha256Of(text.substr(filesStart));
    sequence_ = sequence;
    version_ = version;
    header_ = std::move(header);
    paths_ = std::move(paths);
    records_ = std::move(records);
    forms_ = std::move(forms);
    return true;
}

void ReleaseIndex::FormsOf(std::size_t position, std::size_t& first, std::size_t& count) const {
    const auto begin = std::lower_bound(
        forms_.begin(), forms_.end(), position,
        [](const FormRecord& form, std::size_t wanted) { return form.filePosition < wanted; });
    auto end = begin;
    while (end != forms_.end() && end->filePosition == position) ++end;
    first = static_cast<std::size_t>(begin - forms_.begin());
    count = static_cast<std::size_t>(end - begin);
}

const IndexedForm* ReleaseIndex::PatchFrom(std::size_t position, const Sha256Digest& source,
                                           std::size_t& form) const {
    std::size_t first = 0;
    std::size_t count = 0;
    FormsOf(position, first, count);
    for (std::size_t at = first; at < first + count; ++at) {
        const IndexedForm& candidate = forms_[at].form;
        if (candidate.kind == IndexedForm::Kind::kPatch && candidate.source == source) {
            form = at;
            return &candidate;
        }
    }
    return nullptr;
}

const IndexedForm* ReleaseIndex::CompressedForm(std::size_t position, std::size_t& form) const {
    std::size_t first = 0;
    std::size_t count = 0;
    FormsOf(position, first, count);
    if (count == 0 || forms_[first].form.kind != IndexedForm::Kind::kCompressed) return nullptr;
    form = first;
    return &forms_[first].form;
}

const IndexedFile* ReleaseIndex::Find(std::string_view path) const {
    std::size_t position = 0;
    return Find(path, position);
}

const IndexedFile* ReleaseIndex::Find(std::string_view path, std::size_t& position) const {
    static_assert(sizeof(Record) == 48, "the per-file cost stated in the header");
    // std::string_view compares as unsigned bytes, the order the index is sorted in.
    const auto found = std::lower_bound(
        records_.begin(), records_.end(), path,
        [this](const Record& record, std::string_view wanted) { return PathOf(record) < wanted; });
    if (found == records_.end() || PathOf(*found) != path) return nullptr;
    position = static_cast<std::size_t>(found - records_.begin());
    return &found->file;
}

}  // namespace vlto::update
