// vlto_manifest: writes an update manifest as the application's own writer does, and reads
// one back with the updater's reader; writes the release index of a folder; checks a
// release as the updater will fetch it. This is the vendor's tool; unlike the updater it
// talks to its user, and it refuses what the updater would refuse, naming the rule.
#include "index_progress.hpp"
#include "manifest_rules.hpp"
#include "manifest_writer.hpp"
#include "platform/platform.hpp"
#include "release_check.hpp"
#include "release_index_writer.hpp"
#include "update/download_url.hpp"
#include "update/minisign.hpp"
#include "update/release_index.hpp"
#include "update/update_root.hpp"
#include "update/utc_time.hpp"
#include "update/update_manifest.hpp"
#include "update/wide_text.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using vlto::platform::NativeString;

constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

const char kUsage[] =
    "usage:\n"
    "  vlto_manifest write --base URL --out FILE [--index INDEX] ENTRY...\n"
    "  vlto_manifest write --base URL --out FILE [--index INDEX] --from LISTFILE\n"
    "  vlto_manifest write --base URL --out FILE --from-index INDEX\n"
    "  vlto_manifest write --unchecked --base URL --out FILE (ENTRY... | --from LISTFILE)\n"
    "  vlto_manifest read FILE\n"
    "  vlto_manifest index [--sequence N] [--base URL] [--valid-for DAYS] [--channel NAME]\n"
    "                      [--rollout BP]\n"
    "                      [--previous OLD_DIR|INDEX]...\n"
    "                      [--allow-older] [--patch-from OLD_DIR]... [--compress] --out FILE DIR\n"
    "  vlto_manifest release DIR --key SECRET [--previous OLD_DIR|INDEX]... [--base URL]\n"
    "                        [--manifest FILE] [--valid-for DAYS] [--channel NAME] [--rollout BP]\n"
    "  vlto_manifest check (--key KEYFILE | --root ROOTFILE) BASE\n"
    "  vlto_manifest root --version N [--expires YYYYMMDDhhmmss] --threshold K --key PUB...\n"
    "                     --release-threshold K --release-key PUB... [--floor S] --out FILE\n"
    "\n"
    "write  stores the base URL and the entries (relative file names, '\\' or '/' between\n"
    "       directories) as an update manifest, byte for byte as the application writes it.\n"
    "       LISTFILE holds one entry a line, UTF-8; empty lines are skipped. With --index,\n"
    "       every entry must be listed in that release index; --from-index takes the\n"
    "       entries from it, '\\' between directories. What the updater would refuse is\n"
    "       refused here: a base URL that is not http://, https:// or a local file: URL or\n"
    "       that does not end with '/', an empty entry, a '..' element, an index that\n"
    "       names another base URL. --unchecked writes\n"
    "       them all the same, for tests of the updater's refusals.\n"
    "read   prints the base URL and then each entry, one a line, UTF-8; a base URL or an\n"
    "       entry the updater would refuse is a problem on standard error, and exit 1.\n"
    "index  writes the release index of the folder DIR to FILE (normally DIR/update_index):\n"
    "       every file under DIR with its length and SHA-256, except update_index,\n"
    "       update_index.minisig, *.minisig files and symbolic links. N is the release's\n"
    "       sequence number, which must grow from one release to the next; by default it\n"
    "       is the UTC time now as YYYYMMDDhhmmss. --previous (any number of times)\n"
    "       names an earlier release: its folder, holding its update_index, or its index\n"
    "       file alone. An N lower than any of theirs is refused unless --allow-older is\n"
    "       given. A folder is also --patch-from that folder, with --compress.\n"
    "       --patch-from (any number of times) names an earlier release folder: each file\n"
    "       it holds under the same path with other content gets a patch from that\n"
    "       content (zstd --patch-from format); --compress adds a zstd-compressed form of\n"
    "       each file it makes a tenth smaller. Either writes the forms under\n"
    "       DIR/update_forms and a version 2 index; files above 64 MiB get none, and\n"
    "       neither do files whose earlier version is above it. --base names the URL the\n"
    "       release is published at, the manifests' base URL, by the same rules: it\n"
    "       makes a version 3 index, which the updater installs only from that base URL,\n"
    "       and after which it refuses an index without it. --valid-for DAYS makes a\n"
    "       version 3 index valid from the UTC time now for DAYS days: applications refuse\n"
    "       it after that, and, once they installed it, an index without such a line.\n"
    "       --channel NAME (ASCII letters, digits, '-', '.') makes a version 3 index of\n"
    "       that channel: an application whose update_channel does not list it refuses\n"
    "       it. --rollout BP (0 to 10000 basis points) makes a version 3 index that only\n"
    "       that share of the installs takes, drawn by each install's id and the files\n"
    "       the index lists: re-signed with a higher BP, every install in stays in;\n"
    "       0 halts the release.\n"
    "       A file its owner may run is marked executable, which also makes a version 3\n"
    "       index; the Linux updater gives a marked file execute bits and an unmarked one\n"
    "       none. Sign FILE afterwards with minisign.\n"
    "release  publishes the folder DIR in one run: writes DIR/update_index as index does,\n"
    "       numbered by the UTC time now, with the forms made from each --previous folder,\n"
    "       showing how far it has come on standard error; signs it with minisign and the\n"
    "       secret key SECRET into DIR/update_index.minisig (minisign asks for the key's\n"
    "       password itself); then checks the folder as check does, against the public key\n"
    "       beside SECRET (the same name with .pub, else the one minisign recreates from\n"
    "       it). --key may be given up to 4 times: each key signs, the signatures end to\n"
    "       end. --base, --valid-for, --channel and --rollout are index's. --manifest\n"
    "       writes the update manifest FILE naming the base URL and every file of the\n"
    "       release. Warns of the updater's\n"
    "       own names in DIR (applications skip them) and of files under DIR/update_forms\n"
    "       that the new index does not list (stale forms). Refuses, naming the problem and\n"
    "       signing nothing, a key it cannot read, a folder it cannot index, and a release\n"
    "       that would number below a --previous one; exits with 1 on any problem.\n"
    "check  fetches BASE (a base URL, or a release folder) as the updater does: the index\n"
    "       and its signature, checked against the public key KEYFILE, then every file the\n"
    "       index lists and every patch and compressed form of one, each judged by its\n"
    "       length and SHA-256, a compressed form also by what it decodes to; in a folder,\n"
    "       a file the index does not list is a problem too. An index that names its base\n"
    "       URL must name BASE when BASE is a URL. Prints one line per problem\n"
    "       and a summary; exits with 1 when there is any problem. Before the index, the\n"
    "       roots published under BASE/update_roots/ are walked from the one the\n"
    "       applications trust: KEYFILE (update_key.pub, root 0) or ROOTFILE (update_root);\n"
    "       the index is judged under the last root taken. A root or index that expires\n"
    "       within 14 days is warned of.\n"
    "root   writes the root FILE: version N (one more than the root it follows), the root\n"
    "       keys (--key, 1 to 16) of which K must sign the next root, the release keys\n"
    "       (--release-key, 1 to 4) of which K must sign an index, an optional expiry (UTC)\n"
    "       and the floor S (default 0). PUB is a minisign public key file, or its base64\n"
    "       key line. Sign FILE afterwards with the keys of the root before it and its\n"
    "       own, each with the trusted comment 'file:update_root<TAB>version:N'.\n";

// Arguments come as the system gives them: UTF-8 bytes on POSIX, UTF-16 on Windows. The
// overload chosen by the type of NativeString turns them into code units.
[[maybe_unused]] std::u16string Utf16FromNative(const std::string& text) {
    return vlto::manifest::Utf16FromUtf8(text);
}
[[maybe_unused]] std::u16string Utf16FromNative(const std::wstring& text) {
    return vlto::manifest::Utf16FromWide(text);
}

struct Argument {
    NativeString native;  // for file names, which must not pass through a conversion
    std::u16string text;  // for options and for the strings of the manifest
};

int BadUsage(const std::string& problem) {
    std::cerr << "vlto_manifest: " << problem << "\n\n" << kUsage;
    return kBadUsage;
}

std::string Shown(const fs::path& file) { return file.string(); }

// Reads a list file: one entry a line, LF or CR LF, empty lines skipped, a leading UTF-8
// byte order mark (which Windows editors like to add) ignored.
bool ReadListFile(const fs::path& file, std::vector<std::u16string>& entries) {
    fs::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return false;
    std::string text = content.str();
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) entries.push_back(vlto::manifest::Utf16FromUtf8(line));
    }
    return true;
}

// The options of one command: those that take a value, and flags. Everything else, and
// everything after "--", is an operand.
struct Parsed {
    std::map<std::u16string, const Argument*> values;
    std::set<std::u16string> flags;
    std::vector<const Argument*> operands;
};

// Fills `parsed`; on bad usage returns the problem, otherwise an empty string.
std::string ParseOptions(const std::vector<Argument>& arguments,
                         const std::set<std::u16string>& valued,
                         const std::set<std::u16string>& flags, Parsed& parsed) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::u16string& text = arguments[i].text;
        if (!optionsEnded && text == u"--") {
            optionsEnded = true;
        } else if (!optionsEnded && valued.count(text) != 0) {
            if (i + 1 == arguments.size()) return "an option lacks its value";
            if (!parsed.values.emplace(text, &arguments[i + 1]).second) {
                return "an option is given twice";
            }
            ++i;
        } else if (!optionsEnded && flags.count(text) != 0) {
            if (!parsed.flags.insert(text).second) return "an option is given twice";
        } else if (!optionsEnded && text.size() > 1 && text[0] == u'-' && text[1] == u'-') {
            return "unknown option";
        } else {
            parsed.operands.push_back(&arguments[i]);
        }
    }
    return {};
}

const Argument* ValueOf(const Parsed& parsed, const std::u16string& option) {
    const auto found = parsed.values.find(option);
    return found == parsed.values.end() ? nullptr : found->second;
}

// A release index read from a file (or from FOLDER/update_index), parsed by the updater's
// own rules, and its text, whose file lines give the paths in their order.
struct LoadedIndex {
    fs::path file;
    std::string text;
    vlto::update::ReleaseIndex index;
};

bool LoadIndex(const fs::path& named, LoadedIndex& loaded) {
    loaded.file = named;
    boost::system::error_code error;
    if (fs::is_directory(named, error)) loaded.file /= "update_index";
    if (!vlto::update::ReadSmallFile(loaded.file, loaded.text, vlto::update::kMaxReleaseIndexBytes)) {
        std::cerr << "vlto_manifest: cannot read the release index " << Shown(loaded.file)
                  << " (missing, unreadable, or larger than 16 MiB)\n";
        return false;
    }
    if (!loaded.index.Parse(loaded.text)) {
        std::cerr << "vlto_manifest: " << Shown(loaded.file)
                  << ": not a release index (the updater would refuse it as malformed)\n";
        return false;
    }
    return true;
}

// The paths of an index that has parsed, in their order.
std::vector<std::string> IndexedPaths(const std::string& text) {
    std::vector<std::string> paths;
    std::size_t at = text.find('\n', text.find('\n') + 1) + 1;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // A form line (`zstd …`, `patch …`) names no file of the release.
        if (line[0] < '0' || line[0] > '9') continue;
        // LENGTH SP DIGEST SP PATH, with the digest 64 hex digits long.
        paths.push_back(line.substr(line.find(' ') + 1 + 64 + 1));
    }
    return paths;
}

std::string Utf8Of(const std::u16string& text) {
    return vlto::update::Utf8FromWide(vlto::update::WideFromUtf16(text));
}

int Write(const std::vector<Argument>& arguments) {
    Parsed parsed;
    if (std::string problem = ParseOptions(
            arguments, {u"--base", u"--out", u"--from", u"--index", u"--from-index"},
            {u"--unchecked"}, parsed);
        !problem.empty()) {
        return BadUsage(problem);
    }
    const Argument* base = ValueOf(parsed, u"--base");
    const Argument* out = ValueOf(parsed, u"--out");
    const Argument* from = ValueOf(parsed, u"--from");
    const Argument* indexFile = ValueOf(parsed, u"--index");
    const Argument* fromIndex = ValueOf(parsed, u"--from-index");
    const bool unchecked = parsed.flags.count(u"--unchecked") != 0;
    std::vector<std::u16string> entries;
    for (const Argument* operand : parsed.operands) entries.push_back(operand->text);

    if (base == nullptr) return BadUsage("write needs --base URL");
    if (base->text.empty()) return BadUsage("the base URL is empty");
    if (out == nullptr) return BadUsage("write needs --out FILE");
    if ((from != nullptr) + (fromIndex != nullptr) + !entries.empty() > 1) {
        return BadUsage("give the entries one way: on the command line, with --from or with "
                        "--from-index");
    }
    if (fromIndex != nullptr && indexFile != nullptr) {
        return BadUsage("--from-index already takes the entries from an index; leave out --index");
    }
    if (from != nullptr && !ReadListFile(fs::path(from->native), entries)) {
        std::cerr << "vlto_manifest: cannot read the list file " << Shown(fs::path(from->native))
                  << "\n";
        return kFailed;
    }
    if (unchecked && indexFile != nullptr) {
        return BadUsage("--unchecked writes the entries unjudged; leave out --index");
    }
    if (const std::string problem = vlto::manifest::BaseUrlProblem(base->text);
        !unchecked && !problem.empty()) {
        std::cerr << "vlto_manifest: refused: " << problem << " (given: " << Utf8Of(base->text)
                  << ")\n";
        return kFailed;
    }

    LoadedIndex listing;
    if (fromIndex != nullptr) {
        if (!LoadIndex(fs::path(fromIndex->native), listing)) return kFailed;
        // The application's writer puts '\' between directories; the updater reads both.
        for (std::string path : IndexedPaths(listing.text)) {
            for (char& c : path)
                if (c == '/') c = '\\';
            entries.push_back(vlto::manifest::Utf16FromUtf8(path));
        }
    } else if (indexFile != nullptr && !LoadIndex(fs::path(indexFile->native), listing)) {
        return kFailed;
    }
    // An index bound to another base URL is one the updater refuses for this manifest.
    if (const std::string& bound = listing.index.header().base;
        !unchecked && !bound.empty() &&
        bound != vlto::update::DownloadUrl(vlto::update::WideFromUtf16(base->text), L"")) {
        std::cerr << "vlto_manifest: refused: the release index " << Shown(listing.file)
                  << " names the base URL " << bound << ", not "
                  << vlto::update::DownloadUrl(vlto::update::WideFromUtf16(base->text), L"")
                  << ": the updater would not install it from this manifest\n";
        return kFailed;
    }

    // Every entry is judged, so that one run names every one the updater would refuse.
    int refused = 0;
    for (const std::u16string& entry : unchecked ? std::vector<std::u16string>{} : entries) {
        std::string indexPath;
        std::string problem = vlto::manifest::EntryProblem(entry, indexPath);
        if (problem.empty() && indexFile != nullptr && listing.index.Find(indexPath) == nullptr) {
            problem = "the release index " + Shown(listing.file) + " does not list it (as '" +
                      indexPath + "')";
        }
        if (!problem.empty()) {
            std::cerr << "vlto_manifest: refused entry '" << Utf8Of(entry) << "': " << problem
                      << "\n";
            ++refused;
        }
    }
    if (refused != 0) {
        std::cerr << "vlto_manifest: " << refused << " of " << entries.size()
                  << " entries refused; nothing written\n";
        return kFailed;
    }

    std::vector<std::u16string> strings{base->text};
    strings.insert(strings.end(), entries.begin(), entries.end());
    const std::string bytes = vlto::manifest::ManifestBytes(strings);

    const fs::path target(out->native);
    fs::ofstream file(target, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
        std::cerr << "vlto_manifest: cannot write " << Shown(target) << "\n";
        return kFailed;
    }
    return 0;
}

int Read(const std::vector<Argument>& arguments) {
    if (arguments.size() != 1) return BadUsage("read takes exactly one FILE");
    const fs::path manifest(arguments[0].native);
    std::vector<std::wstring> list;
    const vlto::update::Outcome read = vlto::update::ReadUpdateManifest(manifest, list);
    if (read.code == vlto::update::MakeErrorCode(vlto::update::Refusal::kManifestRejected)) {
        std::cerr << "vlto_manifest: " << Shown(manifest)
                  << ": not an update manifest (it cannot be opened, or its header is not "
                     "that of a text archive this reader knows)\n";
        return kFailed;
    }
    if (read.failed()) {
        std::cerr << "vlto_manifest: " << Shown(manifest)
                  << ": the list is unreadable (malformed, cut short, or without a base URL); "
                     "the updater would leave it in place and start the update interface\n";
        return kFailed;
    }
    for (const std::wstring& text : list) std::cout << vlto::update::Utf8FromWide(text) << '\n';
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "vlto_manifest: cannot write to standard output\n";
        return kFailed;
    }
    // The list is shown as it stands; what the updater would refuse in it is said beside it,
    // so that a manifest written by other means is judged as one written here.
    bool refused = false;
    if (const std::string rule = list.empty() ? std::string() : vlto::manifest::BaseUrlProblem(list.front());
        !rule.empty()) {
        std::cerr << "vlto_manifest: " << Shown(manifest) << ": problem: the updater refuses its base URL: "
                  << rule << "\n";
        refused = true;
    }
    for (std::size_t i = 1; i < list.size(); ++i) {
        std::string indexPath;
        if (const std::string problem = vlto::manifest::EntryProblem(list[i], indexPath); !problem.empty()) {
            std::cerr << "vlto_manifest: " << Shown(manifest) << ": problem: entry '"
                      << vlto::update::Utf8FromWide(list[i]) << "': " << problem << "\n";
            refused = true;
        }
    }
    return refused ? kFailed : 0;
}

// The sequence given on the command line, by the number rule of the index itself.
bool ParseSequence(const std::u16string& text, std::uint64_t& sequence) {
    std::string digits;
    for (const char16_t unit : text) {
        if (unit > 0x7F) return false;
        digits += static_cast<char>(unit);
    }
    return vlto::update::ParseIndexNumber(digits, sequence);
}

// Writes `bytes` to `target` + ".tmp" and renames that over `target`, so that `target` is
// never left half written.
bool WriteWhole(const fs::path& target, const std::string& bytes) {
    fs::path temporary = target;
    temporary += ".tmp";
    fs::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    boost::system::error_code error;
    if (file) fs::rename(temporary, target, error);
    if (!file || error) {
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

// A command's output file, written whole: 0, or kFailed with the reason on standard error.
int WriteOutput(const fs::path& target, const std::string& text) {
    if (WriteWhole(target, text)) return 0;
    std::cerr << "vlto_manifest: cannot write " << Shown(target) << "\n";
    return kFailed;
}

// The header lines of an index that the options --base, --valid-for, --channel and
// --rollout give: 0, or the exit code of a refusal, its reason said.
int HeaderFromOptions(const Parsed& parsed, vlto::update::IndexHeader& header) {
    // The base URL stands in the index as a request carries it, the form the updater
    // compares with the manifest's.
    if (const Argument* base = ValueOf(parsed, u"--base")) {
        if (base->text.empty()) return BadUsage("the base URL is empty");
        if (const std::string problem = vlto::manifest::BaseUrlProblem(base->text);
            !problem.empty()) {
            std::cerr << "vlto_manifest: refused: " << problem << " (given: " << Utf8Of(base->text)
                      << ")\n";
            return kFailed;
        }
        header.base = vlto::update::DownloadUrl(vlto::update::WideFromUtf16(base->text), L"");
    }
    // From the time now (UTC) for that many days: after it, applications refuse the index.
    if (const Argument* days = ValueOf(parsed, u"--valid-for")) {
        std::uint64_t count = 0;
        if (!ParseSequence(days->text, count) || count == 0 || count > 36500)
            return BadUsage("--valid-for takes a number of days from 1 to 36500");
        const std::uint64_t now = vlto::update::UtcNow();
        const std::uint64_t until = vlto::update::UtcStampFromUnixSeconds(
            vlto::update::UnixSecondsFromUtcStamp(now) + count * 86400);
        header.valid = std::to_string(now) + " " + std::to_string(until);
        header.validFrom = now;
        header.validUntil = until;
    }
    if (const Argument* channel = ValueOf(parsed, u"--channel")) {
        const std::string name = Utf8Of(channel->text);
        if (!vlto::update::IsChannelName(name))
            return BadUsage("--channel takes a name of ASCII letters, digits, '-' and '.'");
        header.channel = name;
    }
    if (const Argument* share = ValueOf(parsed, u"--rollout")) {
        std::uint64_t basisPoints = 0;
        if (!ParseSequence(share->text, basisPoints) || basisPoints > vlto::update::kWholeRollout)
            return BadUsage("--rollout takes a share of the installs in basis points, 0 to 10000");
        header.rollout = std::to_string(basisPoints);
        header.rolloutBasisPoints = static_cast<std::uint32_t>(basisPoints);
    }
    return 0;
}

int Index(const std::vector<Argument>& given) {
    // --patch-from and --previous may be given many times; the other options once.
    vlto::manifest::ReleaseForms forms;
    std::vector<fs::path> previous;
    std::vector<Argument> arguments;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (given[i].text == u"--") {
            arguments.insert(arguments.end(), given.begin() + static_cast<std::ptrdiff_t>(i),
                             given.end());
            break;
        }
        if (given[i].text == u"--patch-from") {
            if (i + 1 == given.size()) return BadUsage("an option lacks its value");
            forms.patchFrom.emplace_back(given[++i].native);
            continue;
        }
        if (given[i].text == u"--previous") {
            if (i + 1 == given.size()) return BadUsage("an option lacks its value");
            previous.emplace_back(given[++i].native);
            continue;
        }
        arguments.push_back(given[i]);
    }
    Parsed parsed;
    if (std::string problem = ParseOptions(arguments,
                                           {u"--sequence", u"--out", u"--base", u"--valid-for",
                                            u"--channel", u"--rollout"},
                                           {u"--allow-older", u"--compress"}, parsed);
        !problem.empty()) {
        return BadUsage(problem);
    }
    const Argument* sequenceText = ValueOf(parsed, u"--sequence");
    const Argument* out = ValueOf(parsed, u"--out");
    const bool allowOlder = parsed.flags.count(u"--allow-older") != 0;
    if (out == nullptr) return BadUsage("index needs --out FILE");
    if (parsed.operands.size() != 1) return BadUsage("index takes exactly one DIR");
    if (allowOlder && previous.empty()) {
        return BadUsage("--allow-older goes with --previous INDEX");
    }
    vlto::update::IndexHeader header;
    if (const int refused = HeaderFromOptions(parsed, header)) return refused;
    const std::uint64_t byTime = vlto::manifest::SequenceFromUtcNow();
    std::uint64_t sequence = byTime;
    if (sequenceText != nullptr && !ParseSequence(sequenceText->text, sequence)) {
        return BadUsage("the sequence is not a decimal number below 2^64 without leading zeros");
    }

    // An application refuses every release numbered below the last one it installed, for
    // good: a number that goes backwards strands everyone who installed the higher one.
    for (const fs::path& earlier : previous) {
        LoadedIndex loaded;
        if (!LoadIndex(earlier, loaded)) return kFailed;
        const std::uint64_t before = loaded.index.sequence();
        if (sequence < before) {
            std::cerr << "vlto_manifest: " << (allowOlder ? "warning: " : "")
                      << "the sequence " << sequence << " is lower than the previous release's, "
                      << before << " (" << Shown(loaded.file)
                      << "): every application that installed that release will refuse this one\n";
            if (!allowOlder) {
                std::cerr << "vlto_manifest: nothing written; give a higher --sequence, or "
                             "--allow-older to write it all the same\n";
                return kFailed;
            }
        } else if (sequence == before) {
            std::cerr << "vlto_manifest: warning: the sequence " << sequence
                      << " is the previous release's (" << Shown(loaded.file)
                      << "): applications take this release for a rerun of that one\n";
        }
        // A release folder is also where the patches from that release come from.
        boost::system::error_code error;
        if (fs::is_directory(earlier, error)) {
            forms.patchFrom.push_back(earlier);
            forms.compress = true;
        }
    }
    if (sequence < byTime) {
        std::cerr << "vlto_manifest: warning: the sequence " << sequence
                  << " is lower than the number by the UTC time now, " << byTime
                  << ", which releases get by default: an application that installed any "
                     "release numbered by time will refuse this one\n";
    }

    const fs::path directory(parsed.operands.front()->native);
    std::string text;
    try {
        forms.compress = forms.compress || parsed.flags.count(u"--compress") != 0;
        for (const fs::path& earlier : forms.patchFrom) {
            if (!fs::is_directory(earlier))
                throw std::runtime_error(Shown(earlier) + ": not a release folder");
        }
        text = forms.compress || !forms.patchFrom.empty()
                   ? vlto::manifest::ReleaseIndexText(directory, sequence, forms, header)
                   : vlto::manifest::ReleaseIndexText(directory, sequence, header);
    } catch (const std::exception& error) {
        std::cerr << "vlto_manifest: " << error.what() << "\n";
        return kFailed;
    }
    return WriteOutput(fs::path(out->native), text);
}

// A key given on the command line: a minisign public key file, or its base64 key line.
bool KeyArgument(const Argument& argument, vlto::update::PublicKey& key) {
    std::string text;
    boost::system::error_code error;
    if (fs::is_regular_file(fs::path(argument.native), error) &&
        vlto::update::ReadSmallFile(fs::path(argument.native), text, 64 * 1024)) {
        return vlto::update::ParsePublicKey(text, key);
    }
    return vlto::update::ParsePublicKeyLine(Utf8Of(argument.text), key);
}

int Root(const std::vector<Argument>& given) {
    // --key and --release-key may be given many times; the other options once.
    vlto::update::UpdateRoot root;
    root.keys.clear();
    std::vector<Argument> arguments;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const bool rootKey = given[i].text == u"--key";
        if (rootKey || given[i].text == u"--release-key") {
            if (i + 1 == given.size()) return BadUsage("an option lacks its value");
            vlto::update::PublicKey key;
            if (!KeyArgument(given[++i], key)) {
                std::cerr << "vlto_manifest: '" << Utf8Of(given[i].text)
                          << "' is neither a minisign public key file nor a key line\n";
                return kFailed;
            }
            (rootKey ? root.keys : root.releaseKeys).push_back(key);
            continue;
        }
        arguments.push_back(given[i]);
    }
    Parsed parsed;
    if (std::string problem = ParseOptions(arguments,
                                           {u"--version", u"--expires", u"--threshold",
                                            u"--release-threshold", u"--floor", u"--out"},
                                           {}, parsed);
        !problem.empty()) {
        return BadUsage(problem);
    }
    if (!parsed.operands.empty()) return BadUsage("root takes no operand");
    const auto number = [&](const char16_t* option, std::uint64_t& value) {
        const Argument* argument = ValueOf(parsed, option);
        return argument != nullptr && ParseSequence(argument->text, value);
    };
    std::uint64_t threshold = 0;
    std::uint64_t releaseThreshold = 0;
    if (!number(u"--version", root.version)) return BadUsage("root needs --version N");
    if (!number(u"--threshold", threshold)) return BadUsage("root needs --threshold K");
    if (!number(u"--release-threshold", releaseThreshold))
        return BadUsage("root needs --release-threshold K");
    if (ValueOf(parsed, u"--floor") != nullptr && !number(u"--floor", root.floor))
        return BadUsage("the floor is not a decimal number below 2^64");
    if (const Argument* expires = ValueOf(parsed, u"--expires")) {
        std::uint64_t stamp = 0;
        if (!vlto::update::ParseUtcStamp(Utf8Of(expires->text), stamp))
            return BadUsage("--expires takes a UTC time as YYYYMMDDhhmmss");
        root.expires = stamp;
    }
    const Argument* out = ValueOf(parsed, u"--out");
    if (out == nullptr) return BadUsage("root needs --out FILE");
    root.threshold = static_cast<std::size_t>(threshold);
    root.releaseThreshold = static_cast<std::size_t>(releaseThreshold);

    // The text is judged by the updater's own parser, so that what is written is a root
    // the updater reads.
    const std::string text = vlto::update::UpdateRootText(root);
    vlto::update::UpdateRoot reread;
    std::string problem;
    if (threshold > vlto::update::kMaxRootKeys || releaseThreshold > vlto::update::kMaxReleaseKeys ||
        !vlto::update::ParseUpdateRoot(text, reread, problem)) {
        if (problem.empty()) problem = "a threshold is above its bound (16 root keys, 4 release keys)";
        std::cerr << "vlto_manifest: refused: " << problem << "; nothing written\n";
        return kFailed;
    }
    return WriteOutput(fs::path(out->native), text);
}

// The folder the check downloads into, removed when the check ends.
class ScratchFolder {
public:
    ScratchFolder() {
        path_ = fs::temp_directory_path() / fs::unique_path("vlto-check-%%%%-%%%%-%%%%");
        fs::create_directories(path_);
    }
    ~ScratchFolder() {
        boost::system::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

int Check(const std::vector<Argument>& arguments) {
    Parsed parsed;
    if (std::string problem = ParseOptions(arguments, {u"--key", u"--root"}, {}, parsed);
        !problem.empty()) {
        return BadUsage(problem);
    }
    const Argument* key = ValueOf(parsed, u"--key");
    const Argument* rootFile = ValueOf(parsed, u"--root");
    if ((key == nullptr) == (rootFile == nullptr)) {
        return BadUsage("check needs one of --key KEYFILE (update_key.pub) or --root ROOTFILE "
                        "(update_root): what the installed applications trust");
    }
    if (parsed.operands.size() != 1) return BadUsage("check takes exactly one BASE");
    const Argument& base = *parsed.operands.front();

    // A folder that exists is checked through the file: URL that names it; anything else
    // is taken as the base URL itself.
    boost::system::error_code error;
    std::wstring baseUrl = vlto::update::WideFromUtf16(base.text);
    fs::path folder;
    if (fs::is_directory(fs::path(base.native), error)) {
        folder = fs::path(base.native);
        baseUrl = vlto::manifest::FileBaseUrl(folder);
    }
    const std::string shown = vlto::update::Utf8FromWide(baseUrl);
    std::uint64_t problems = 0;
    const auto problem = [&](const std::string& what) {
        ++problems;
        std::cout << "problem: " << what << "\n";
    };
    if (const std::string rule = vlto::manifest::BaseUrlProblem(vlto::manifest::Utf16FromWide(baseUrl));
        !rule.empty()) {
        // A name without a scheme was most likely meant as a folder.
        problem(baseUrl.find(L':') == std::wstring::npos
                    ? "'" + shown + "' is neither a folder nor a base URL"
                    : rule + " (given: " + shown + ")");
        std::cout << "checked " << shown << ": 1 problem\n";
        return kFailed;
    }

    vlto::update::UpdateRoot trusted;
    std::string unreadable;
    if (!vlto::manifest::LoadTrustedRoot(fs::path((key != nullptr ? key : rootFile)->native),
                                         trusted, unreadable)) {
        problem(unreadable);
        std::cout << "checked " << shown << ": 1 problem\n";
        return kFailed;
    }
    const auto warning = [](const std::string& what) { std::cout << "warning: " << what << "\n"; };
    vlto::manifest::ReleaseCheck check;
    try {
        ScratchFolder scratch;
        check = vlto::manifest::CheckRelease(baseUrl, trusted, scratch.path(), problem, warning,
                                             folder);
    } catch (const std::exception& failure) {
        std::cerr << "vlto_manifest: " << failure.what() << "\n";
        return kFailed;
    }
    std::cout << "checked " << shown << ": ";
    if (check.rootsTaken != 0 || check.rootVersion != 0) {
        std::cout << "root " << check.rootVersion << " (" << check.rootsTaken
                  << (check.rootsTaken == 1 ? " root" : " roots") << " taken), ";
    }
    if (check.indexFetched) {
        std::cout << "signed by " << check.signers
                  << (check.signers == 1 ? " release key, " : " release keys, ");
        std::cout << "release " << check.sequence;
        if (!check.base.empty()) std::cout << " of " << check.base;
        if (!check.channel.empty()) std::cout << " on channel " << check.channel;
        if (!check.rollout.empty())
            std::cout << ", rolled out to " << check.rollout << " of 10000 basis points";
        std::cout << ", " << check.files << " files, "
                  << check.bytes << " bytes";
        if (check.forms != 0)
            std::cout << ", " << check.forms << (check.forms == 1 ? " form" : " forms");
        std::cout << "; ";
    }
    if (problems == 0) {
        std::cout << (check.forms != 0 ? "every file and form as the index gives it\n"
                                       : "every file as the index gives it\n");
    } else {
        std::cout << problems << (problems == 1 ? " problem" : " problems") << "\n";
    }
    std::cout.flush();
    return problems == 0 && std::cout ? 0 : kFailed;
}


// ---------------------------------------------------------------------------------------
// release: the whole of publishing a folder, in one run.

NativeString NativeOf(const std::string& utf8) { return fs::path(utf8).native(); }

// Runs minisign with `arguments`; empty, or why it did not do what was asked.
std::string RunMinisign(const std::vector<std::string>& arguments, const std::string& doing) {
    std::vector<NativeString> native;
    for (const std::string& argument : arguments) native.push_back(NativeOf(argument));
    int exitCode = 0;
    if (const vlto::platform::Status started =
            vlto::platform::RunProgram(NativeOf("minisign"), native, exitCode)) {
        return "minisign cannot be started to " + doing + " (system error " +
               std::to_string(started) + "): install it (Debian package minisign)";
    }
    if (exitCode != 0) {
        return "minisign could not " + doing + " (it exited with " + std::to_string(exitCode) + ")";
    }
    return {};
}

// The public half of a secret key: the file minisign -G wrote beside it (the same name with
// .pub), or else the one minisign recreates from the secret key (asking for its password
// again when it has one). Empty, or why there is none.
std::string PublicKeyOf(const fs::path& secret, const fs::path& scratch,
                        vlto::update::PublicKey& key) {
    fs::path beside = secret;
    beside.replace_extension(".pub");
    std::string text;
    boost::system::error_code error;
    if (beside != secret && fs::is_regular_file(beside, error) &&
        vlto::update::ReadSmallFile(beside, text, 64 * 1024) &&
        vlto::update::ParsePublicKey(text, key)) {
        return {};
    }
    const fs::path recreated = scratch / "recreated.pub";
    fs::remove(recreated, error);
    if (std::string failed = RunMinisign({"-R", "-s", secret.string(), "-p", recreated.string()},
                                         "recreate the public key of " + Shown(secret));
        !failed.empty()) {
        return failed;
    }
    if (!vlto::update::ReadSmallFile(recreated, text, 64 * 1024) ||
        !vlto::update::ParsePublicKey(text, key)) {
        return "the public key minisign recreated from " + Shown(secret) + " cannot be read";
    }
    return {};
}

// The forms under DIR/update_forms that the index just written does not list: left from an
// earlier signing, from releases no longer given.
std::vector<std::string> StaleForms(const fs::path& directory, const std::string& indexText) {
    vlto::update::ReleaseIndex index;
    std::set<std::string> listed;
    if (index.Parse(indexText)) {
        for (std::size_t position = 0; position < index.size(); ++position) {
            std::size_t first = 0;
            std::size_t count = 0;
            index.FormsOf(position, first, count);
            for (std::size_t at = first; at < first + count; ++at)
                listed.emplace(index.FormPathAt(at));
        }
    }
    std::vector<std::string> stale;
    const fs::path forms = directory / vlto::manifest::kFormsFolder;
    boost::system::error_code error;
    if (!fs::is_directory(fs::symlink_status(forms, error))) return stale;
    for (fs::recursive_directory_iterator it(forms, error), end; !error && it != end;
         it.increment(error)) {
        if (!fs::is_regular_file(it->symlink_status())) continue;
        const std::string path = it->path().lexically_relative(directory).generic_string();
        if (listed.count(path) == 0) stale.push_back(path);
    }
    std::sort(stale.begin(), stale.end());
    return stale;
}

int Release(const std::vector<Argument>& given) {
    // --key and --previous may be given many times; the other options once.
    std::vector<fs::path> keys;
    std::vector<fs::path> previous;
    std::vector<Argument> arguments;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (given[i].text == u"--") {
            arguments.insert(arguments.end(), given.begin() + static_cast<std::ptrdiff_t>(i),
                             given.end());
            break;
        }
        const bool key = given[i].text == u"--key";
        if (key || given[i].text == u"--previous") {
            if (i + 1 == given.size()) return BadUsage("an option lacks its value");
            (key ? keys : previous).emplace_back(given[++i].native);
            continue;
        }
        arguments.push_back(given[i]);
    }
    Parsed parsed;
    if (std::string problem = ParseOptions(arguments,
                                           {u"--base", u"--manifest", u"--valid-for",
                                            u"--channel", u"--rollout"},
                                           {}, parsed);
        !problem.empty()) {
        return BadUsage(problem);
    }
    if (parsed.operands.size() != 1) return BadUsage("release takes exactly one DIR");
    if (keys.empty()) return BadUsage("release needs --key SECRET, the minisign secret key");
    if (keys.size() > vlto::update::kMaxReleaseKeys)
        return BadUsage("release signs with at most 4 keys");
    const Argument* base = ValueOf(parsed, u"--base");
    const Argument* manifest = ValueOf(parsed, u"--manifest");
    if (manifest != nullptr && base == nullptr)
        return BadUsage("--manifest needs --base URL, the base URL the manifest names");

    const auto refused = [](const std::string& what) {
        std::cerr << "vlto_manifest: " << what << "; nothing signed\n";
        return kFailed;
    };
    const auto warning = [](const std::string& what) {
        std::cerr << "vlto_manifest: warning: " << what << "\n";
    };
    const fs::path directory(parsed.operands.front()->native);
    boost::system::error_code error;
    const fs::file_status folderStatus = fs::status(directory, error);
    if (error && folderStatus.type() != fs::file_not_found)
        return refused(Shown(directory) + ": cannot be read (" + error.message() + ")");
    if (!fs::is_directory(folderStatus))
        return refused(Shown(directory) + ": not a folder (the release folder to sign)");
    for (const fs::path& key : keys) {
        std::string text;
        if (!fs::is_regular_file(key, error) || !vlto::update::ReadSmallFile(key, text, 64 * 1024))
            return refused("the secret key " + Shown(key) + " cannot be read (missing, or not a "
                           "file of at most 64 KiB)");
    }

    vlto::update::IndexHeader header;
    if (const int refusedHeader = HeaderFromOptions(parsed, header)) return refusedHeader;

    // Numbered by the time now. An application refuses for good every release below the
    // last one it installed, so a release below a previous one is of no use to anyone who
    // installed that one.
    const std::uint64_t sequence = vlto::manifest::SequenceFromUtcNow();
    vlto::manifest::ReleaseForms forms;
    for (const fs::path& earlier : previous) {
        LoadedIndex loaded;
        if (!LoadIndex(earlier, loaded)) return refused("the previous release cannot be read");
        const std::uint64_t before = loaded.index.sequence();
        if (sequence < before) {
            return refused("the sequence " + std::to_string(sequence) +
                           " (the UTC time now) is lower than the previous release's, " +
                           std::to_string(before) + " (" + Shown(loaded.file) +
                           "): every application that installed that release would refuse "
                           "this one (vlto_manifest index --sequence numbers a release by hand)");
        }
        if (sequence == before) {
            warning("the sequence " + std::to_string(sequence) + " is the previous release's (" +
                    Shown(loaded.file) + "): applications take this release for a rerun of that one");
        }
        if (fs::is_directory(earlier, error)) {
            forms.patchFrom.push_back(earlier);
            forms.compress = true;
        }
    }

    const fs::path indexFile = directory / "update_index";
    std::string text;
    try {
        vlto::manifest::ProgressLines progress(std::cerr, std::chrono::seconds(2));
        text = forms.compress
                   ? vlto::manifest::ReleaseIndexText(directory, sequence, forms, header, progress)
                   : vlto::manifest::ReleaseIndexText(directory, sequence, header, progress);
    } catch (const std::exception& failure) {
        return refused(failure.what());
    }
    if (!WriteWhole(indexFile, text)) return refused("cannot write " + Shown(indexFile));
    // The signature there is of the index before: kept beside the new one, it would make a
    // release that fails signing look signed.
    const fs::path signatureFile = directory / "update_index.minisig";
    fs::remove(signatureFile, error);

    for (const std::string& path : StaleForms(directory, text)) {
        warning(path + ": a stale form, no longer made from the releases given; the index does "
                       "not list it (remove it before the upload)");
    }

    // Each key signs in turn; the signatures stand end to end in the one file.
    ScratchFolder scratch;
    const std::string comment = "timestamp:" + std::to_string(std::time(nullptr)) +
                                "\tfile:update_index\thashed";
    std::string signatures;
    vlto::update::UpdateRoot signers;
    signers.keys.clear();
    signers.releaseKeys.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const fs::path one = scratch.path() / (std::to_string(i) + ".minisig");
        if (std::string failed = RunMinisign({"-S", "-s", keys[i].string(), "-m",
                                              indexFile.string(), "-x", one.string(), "-t", comment},
                                             "sign " + Shown(indexFile) + " with " + Shown(keys[i]));
            !failed.empty()) {
            return refused(failed);
        }
        std::string signature;
        if (!vlto::update::ReadSmallFile(one, signature, 64 * 1024))
            return refused("minisign left no signature of " + Shown(indexFile));
        signatures += signature;
        vlto::update::PublicKey key;
        if (std::string missing = PublicKeyOf(keys[i], scratch.path(), key); !missing.empty())
            return refused(missing);
        if (!signers.ListsReleaseKey(key)) signers.releaseKeys.push_back(key);
    }
    if (!WriteWhole(signatureFile, signatures)) return refused("cannot write " + Shown(signatureFile));
    signers.keys = signers.releaseKeys;
    signers.threshold = signers.releaseThreshold = signers.releaseKeys.size();

    vlto::update::ReleaseIndex index;
    index.Parse(text);
    std::uint64_t formCount = 0;
    for (std::size_t position = 0; position < index.size(); ++position) {
        std::size_t first = 0;
        std::size_t count = 0;
        index.FormsOf(position, first, count);
        formCount += count;
    }
    std::cout << "signed " << Shown(indexFile) << ": release " << sequence << ", " << index.size()
              << " files";
    if (formCount != 0) std::cout << ", " << formCount << " forms";
    if (keys.size() > 1) std::cout << ", " << keys.size() << " signatures";
    std::cout << "\n";

    // The folder checked as the updater will fetch it, under the keys that just signed; the
    // roots of update_roots/ are judged by `check` from what the applications trust.
    const std::wstring folderUrl = vlto::manifest::FileBaseUrl(directory);
    std::uint64_t problems = 0;
    vlto::manifest::ReleaseCheck check;
    try {
        const fs::path checkScratch = scratch.path() / "check";
        fs::create_directories(checkScratch);
        check = vlto::manifest::CheckRelease(
            folderUrl, signers, checkScratch,
            [&](const std::string& what) {
                ++problems;
                std::cout << "problem: " << what << "\n";
            },
            [](const std::string& what) { std::cout << "warning: " << what << "\n"; }, directory,
            vlto::manifest::Roots::kSkipped, vlto::manifest::SkippedNames::kWarned);
    } catch (const std::exception& failure) {
        std::cerr << "vlto_manifest: " << failure.what() << "\n";
        return kFailed;
    }
    std::cout << "checked " << vlto::update::Utf8FromWide(folderUrl) << ": ";
    if (problems == 0) {
        std::cout << check.files << " files, " << check.bytes << " bytes"
                  << (check.forms != 0 ? ", " + std::to_string(check.forms) + " forms" : "")
                  << "; every file as the index gives it\n";
    } else {
        std::cout << problems << (problems == 1 ? " problem" : " problems")
                  << "; no manifest written\n";
        return kFailed;
    }

    if (manifest != nullptr) {
        // Every file of the release, '\' between directories as the application writes
        // them, except what the updater would refuse in a manifest: its own names and a
        // Windows device's, which the check has warned of.
        std::vector<std::u16string> strings{base->text};
        for (std::string path : IndexedPaths(text)) {
            std::replace(path.begin(), path.end(), '/', '\\');
            const std::u16string entry = vlto::manifest::Utf16FromUtf8(path);
            std::string indexPath;
            if (!vlto::manifest::EntryProblem(entry, indexPath).empty()) continue;
            strings.push_back(entry);
        }
        const fs::path target(manifest->native);
        if (!WriteWhole(target, vlto::manifest::ManifestBytes(strings))) {
            std::cerr << "vlto_manifest: cannot write " << Shown(target) << "\n";
            return kFailed;
        }
        std::cout << "wrote the manifest " << Shown(target) << ": base URL " << Utf8Of(base->text)
                  << ", " << strings.size() - 1 << " entries\n";
    }
    std::cout.flush();
    return std::cout ? 0 : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    vlto::platform::InitializePaths();
    const vlto::platform::Invocation invocation = vlto::platform::ReadInvocation(argc, argv);
    std::vector<Argument> arguments;
    for (const NativeString& native : invocation.arguments) {
        arguments.push_back({native, Utf16FromNative(native)});
    }
    if (arguments.empty()) return BadUsage("no command given");
    const std::u16string command = arguments.front().text;
    arguments.erase(arguments.begin());
    if (command == u"write") return Write(arguments);
    if (command == u"read") return Read(arguments);
    if (command == u"index") return Index(arguments);
    if (command == u"check") return Check(arguments);
    if (command == u"root") return Root(arguments);
    if (command == u"release") return Release(arguments);
    if (command == u"--help" || command == u"-h" || command == u"help") {
        std::cout << kUsage;
        return 0;
    }
    return BadUsage("unknown command");
}
