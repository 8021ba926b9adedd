/*
 * Turns a root's text into an UpdateRoot and back, with the lines in one fixed order.
 * ParseUpdateRoot asks a LineReader for each name in turn, and Keys takes a run of lines with the
 * same name. The result is built in a local and moved to the caller only after the last check, so
 * a refused text leaves the caller's root as it was. RootFromKey makes version 0, which the parser
 * refuses, so no text can pass for it.
 */
#include "update/update_root.hpp"

#include "update/release_index.hpp"
#include "update/utc_time.hpp"

#include <algorithm>

namespace vlto::update {

namespace {

constexpr std::string_view kHeader = "vlto-root 1";

// Either match is enough. One key under two ids could otherwise count twice towards a threshold,
// and two keys under one id could not be told apart by it.
bool SameKey(const PublicKey& a, const PublicKey& b) {
    return a.keyId == b.keyId || a.key == b.key;
}

// The lines of the text, each of which ended in LF; false when the text does not end
// with one or holds a CR.
bool SplitLfLines(std::string_view text, std::vector<std::string_view>& lines) {
    // Refusing empty text also means that success gives at least one line, which the caller's
    // lines.front() relies on. The lines are views into the text and must not outlive it.
    if (text.empty() || text.back() != '\n' || text.find('\r') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start < text.size()) {
        // Always found, because the text ends with LF. An empty line is kept as an empty view, so
        // it later matches no name and is refused.
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// "NAME VALUE": the value, when the line begins with the name and one space.
bool Field(std::string_view line, std::string_view name, std::string_view& value) {
    // The value must have at least one character: "floor " has 6, which is not more than 5 + 1,
    // and is refused. A second space is left at the front of the value for its own parser to
    // judge.
    if (line.size() <= name.size() + 1 || line.substr(0, name.size()) != name ||
        line[name.size()] != ' ') {
        return false;
    }
    value = line.substr(name.size() + 1);
    return true;
}

bool SmallCount(std::string_view digits, std::size_t most, std::size_t& count) {
    std::uint64_t value = 0;
    if (!ParseIndexNumber(digits, value) || value < 1 || value > most) return false;
    count = static_cast<std::size_t>(value);
    return true;
}

// Walks the lines without going back. Next moves on only when the name matches, so a failed call
// leaves the line for another name to try; the optional expires line and the runs of keys depend
// on this. It refers to the caller's vector, which must outlive it.
class LineReader {
public:
    explicit LineReader(const std::vector<std::string_view>& lines) : lines_(lines) {}
    bool Next(std::string_view name, std::string_view& value) {
        if (at_ >= lines_.size() || !Field(lines_[at_], name, value)) return false;
        ++at_;
        return true;
    }
    bool AtEnd() const { return at_ == lines_.size(); }
    // The number, counted from 1, of the line not yet taken. The index starts at 1 because the
    // header has been checked already, so the first answer is 2.
    std::size_t line() const { return at_ + 1; }

private:
    const std::vector<std::string_view>& lines_;
    std::size_t at_ = 1;
};

// Takes lines until the name changes, and needs at least one. On failure the keys read so far stay
// in the vector, which the caller then throws away.
bool Keys(LineReader& reader, std::string_view name, std::size_t most,
          std::vector<PublicKey>& keys, std::string& problem) {
    std::string_view value;
    while (reader.Next(name, value)) {
        PublicKey key;
        if (!ParsePublicKeyLine(value, key)) {
            problem = std::string(name) + " on line " + std::to_string(reader.line() - 1) +
                      " is not the base64 of a minisign public key";
            return false;
        }
        for (const PublicKey& earlier : keys) {
            if (SameKey(earlier, key)) {
                problem = "the " + std::string(name) + " " + KeyIdText(key) + " is listed twice";
                return false;
            }
        }
        keys.push_back(key);
        if (keys.size() > most) {
            problem = "more than " + std::to_string(most) + " " + std::string(name) + " lines";
            return false;
        }
    }
    if (keys.empty()) {
        problem = "no " + std::string(name) + " line on line " + std::to_string(reader.line());
        return false;
    }
    return true;
}

}  // namespace

// Stricter than SameKey: the id and the key must both match, since an id alone does not prove
// which key it is.
bool UpdateRoot::ListsReleaseKey(const PublicKey& key) const {
    return std::any_of(releaseKeys.begin(), releaseKeys.end(), [&](const PublicKey& listed) {
        return listed.keyId == key.keyId && listed.key == key.key;
    });
}

bool ParseUpdateRoot(std::string_view text, UpdateRoot& root, std::string& problem) {
    // Comes before the split, so the number of views stored is bounded too.
    if (text.size() > kMaxRootBytes) {
        problem = "it is larger than 64 KiB";
        return false;
    }
    std::vector<std::string_view> lines;
    if (!SplitLfLines(text, lines)) {
        problem = "its lines do not each end with LF alone";
        return false;
    }
    if (lines.front() != kHeader) {
        problem = "line 1 is not 'vlto-root 1'";
        return false;
    }
    LineReader reader(lines);
    UpdateRoot parsed;
    std::string_view value;
    if (!reader.Next("version", value) || !ParseIndexNumber(value, parsed.version) ||
        parsed.version == 0) {
        problem = "line 2 is not 'version N' with N from 1 to 2^64-1";
        return false;
    }
    // Optional. When it is absent, the reader stays on the same line and the threshold is looked
    // for there, so the later lines have no fixed numbers.
    if (reader.Next("expires", value)) {
        std::uint64_t stamp = 0;
        if (!ParseUtcStamp(value, stamp)) {
            problem = "the expires line is not a UTC time YYYYMMDDhhmmss";
            return false;
        }
        parsed.expires = stamp;
    }
    if (!reader.Next("threshold", value) ||
        !SmallCount(value, kMaxRootKeys, parsed.threshold)) {
        problem = "line " + std::to_string(reader.line()) + " is not 'threshold K' with K from 1 to 16";
        return false;
    }
    if (!Keys(reader, "key", kMaxRootKeys, parsed.keys, problem)) return false;
    if (!reader.Next("release-threshold", value) ||
        !SmallCount(value, kMaxReleaseKeys, parsed.releaseThreshold)) {
        problem = "line " + std::to_string(reader.line()) +
                  " is not 'release-threshold K' with K from 1 to 4";
        return false;
    }
    if (!Keys(reader, "release-key", kMaxReleaseKeys, parsed.releaseKeys, problem)) return false;
    if (!reader.Next("floor", value) || !ParseIndexNumber(value, parsed.floor)) {
        problem = "line " + std::to_string(reader.line()) + " is not 'floor S'";
        return false;
    }
    // Nothing may follow the floor, so an unknown line is refused rather than ignored.
    if (!reader.AtEnd()) {
        problem = "line " + std::to_string(reader.line()) + " follows the floor line";
        return false;
    }
    // A threshold its own keys cannot meet would make a root that can never be followed,
    // or an index that can never be signed.
    if (parsed.threshold > parsed.keys.size()) {
        problem = "the threshold " + std::to_string(parsed.threshold) + " is more than the " +
                  std::to_string(parsed.keys.size()) + " keys listed";
        return false;
    }
    // Compared only now because each threshold stands before its keys in the text. Keys has
    // refused duplicates, so the size counts distinct keys: "release-threshold 2" with one
    // release-key line fails here.
    if (parsed.releaseThreshold > parsed.releaseKeys.size()) {
        problem = "the release-threshold " + std::to_string(parsed.releaseThreshold) +
                  " is more than the " + std::to_string(parsed.releaseKeys.size()) +
                  " release keys listed";
        return false;
    }
    root = std::move(parsed);
    return true;
}

// Must keep the names and order that ParseUpdateRoot expects. It checks nothing itself, so a root
// of version 0 gives text that the parser refuses.
std::string UpdateRootText(const UpdateRoot& root) {
    std::string text = std::string(kHeader) + "\n";
    text += "version " + std::to_string(root.version) + "\n";
    if (root.expires) text += "expires " + std::to_string(*root.expires) + "\n";
    text += "threshold " + std::to_string(root.threshold) + "\n";
    for (const PublicKey& key : root.keys) text += "key " + PublicKeyLine(key) + "\n";
    text += "release-threshold " + std::to_string(root.releaseThreshold) + "\n";
    for (const PublicKey& key : root.releaseKeys) text += "release-key " + PublicKeyLine(key) + "\n";
    text += "floor " + std::to_string(root.floor) + "\n";
    return text;
}

// The one key serves both as root key and as release key. The fields not set here keep
// UpdateRoot's defaults.
UpdateRoot RootFromKey(const PublicKey& key) {
    UpdateRoot root;
    root.version = 0;
    root.keys = {key};
    root.releaseKeys = {key};
    return root;
}

}  // namespace vlto::update
