// vlto_manifest: writes an update manifest as the application's own writer does, and reads
// one back with the updater's reader; writes the release index of a folder. This is the
// vendor's tool; unlike the updater it talks to its user.
#include "manifest_writer.hpp"
#include "platform/platform.hpp"
#include "release_index_writer.hpp"
#include "update/release_index.hpp"
#include "update/update_manifest.hpp"
#include "update/wide_text.hpp"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using vlto::platform::NativeString;

constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

const char kUsage[] =
    "usage:\n"
    "  vlto_manifest write --base URL --out FILE ENTRY...\n"
    "  vlto_manifest write --base URL --out FILE --from LISTFILE\n"
    "  vlto_manifest read FILE\n"
    "  vlto_manifest index [--sequence N] --out FILE DIR\n"
    "\n"
    "write  stores the base URL and the entries (relative file names, '\\' or '/' between\n"
    "       directories) as an update manifest, byte for byte as the application writes it.\n"
    "       LISTFILE holds one entry a line, UTF-8; empty lines are skipped.\n"
    "read   prints the base URL and then each entry, one a line, UTF-8.\n"
    "index  writes the release index of the folder DIR to FILE (normally DIR/update_index):\n"
    "       every file under DIR with its length and SHA-256, except update_index,\n"
    "       update_index.minisig, *.minisig files and symbolic links. N is the release's\n"
    "       sequence number, which must grow from one release to the next; by default it\n"
    "       is the UTC time now as YYYYMMDDhhmmss. Sign FILE afterwards with minisign.\n";

// Arguments come as the system gives them: UTF-8 bytes on POSIX, UTF-16 on Windows. The
// overload chosen by the type of NativeString turns them into code units.
std::u16string Utf16FromNative(const std::string& text) { return vlto::manifest::Utf16FromUtf8(text); }
std::u16string Utf16FromNative(const std::wstring& text) { return vlto::manifest::Utf16FromWide(text); }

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

int Write(const std::vector<Argument>& arguments) {
    const Argument* base = nullptr;
    const Argument* out = nullptr;
    const Argument* from = nullptr;
    std::vector<std::u16string> entries;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::u16string& text = arguments[i].text;
        if (!optionsEnded && text == u"--") {
            optionsEnded = true;
        } else if (!optionsEnded && (text == u"--base" || text == u"--out" || text == u"--from")) {
            if (i + 1 == arguments.size()) {
                return BadUsage("an option lacks its value");
            }
            const Argument*& slot = text == u"--base" ? base : text == u"--out" ? out : from;
            if (slot != nullptr) return BadUsage("an option is given twice");
            slot = &arguments[++i];
        } else if (!optionsEnded && text.size() > 1 && text[0] == u'-' && text[1] == u'-') {
            return BadUsage("unknown option");
        } else {
            entries.push_back(text);
        }
    }
    if (base == nullptr) return BadUsage("write needs --base URL");
    if (base->text.empty()) return BadUsage("the base URL is empty");
    if (out == nullptr) return BadUsage("write needs --out FILE");
    if (from != nullptr && !entries.empty()) {
        return BadUsage("give the entries either on the command line or with --from, not both");
    }
    if (from != nullptr && !ReadListFile(fs::path(from->native), entries)) {
        std::cerr << "vlto_manifest: cannot read the list file " << Shown(fs::path(from->native))
                  << "\n";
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
    switch (vlto::update::ReadUpdateManifest(manifest, list)) {
        case vlto::update::ManifestStatus::kRead:
            break;
        case vlto::update::ManifestStatus::kRejected:
            std::cerr << "vlto_manifest: " << Shown(manifest)
                      << ": not an update manifest (it cannot be opened, or its header is not "
                         "that of a text archive this reader knows)\n";
            return kFailed;
        case vlto::update::ManifestStatus::kUnreadable:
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
    return 0;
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

int Index(const std::vector<Argument>& arguments) {
    const Argument* sequenceText = nullptr;
    const Argument* out = nullptr;
    std::vector<const Argument*> directories;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::u16string& text = arguments[i].text;
        if (!optionsEnded && text == u"--") {
            optionsEnded = true;
        } else if (!optionsEnded && (text == u"--sequence" || text == u"--out")) {
            if (i + 1 == arguments.size()) return BadUsage("an option lacks its value");
            const Argument*& slot = text == u"--out" ? out : sequenceText;
            if (slot != nullptr) return BadUsage("an option is given twice");
            slot = &arguments[++i];
        } else if (!optionsEnded && text.size() > 1 && text[0] == u'-' && text[1] == u'-') {
            return BadUsage("unknown option");
        } else {
            directories.push_back(&arguments[i]);
        }
    }
    if (out == nullptr) return BadUsage("index needs --out FILE");
    if (directories.size() != 1) return BadUsage("index takes exactly one DIR");
    std::uint64_t sequence = 0;
    if (sequenceText == nullptr) {
        sequence = vlto::manifest::SequenceFromUtcNow();
    } else if (!ParseSequence(sequenceText->text, sequence)) {
        return BadUsage("the sequence is not a decimal number below 2^64 without leading zeros");
    }

    const fs::path directory(directories.front()->native);
    std::string text;
    try {
        text = vlto::manifest::ReleaseIndexText(directory, sequence);
    } catch (const std::exception& error) {
        std::cerr << "vlto_manifest: " << error.what() << "\n";
        return kFailed;
    }
    const fs::path target(out->native);
    if (!WriteWhole(target, text)) {
        std::cerr << "vlto_manifest: cannot write " << Shown(target) << "\n";
        return kFailed;
    }
    return 0;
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
    if (command == u"--help" || command == u"-h" || command == u"help") {
        std::cout << kUsage;
        return 0;
    }
    return BadUsage("unknown command");
}
