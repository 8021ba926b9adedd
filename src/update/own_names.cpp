#include "update/own_names.hpp"

#include "update/entry_path.hpp"

#include <vector>

namespace vlto::update {

const char kManifestName[] = "update_self";
const char kManifestSnapshotName[] = "update_self.pass";
const char kLockName[] = "update_lock";
const char kJournalName[] = "update_journal";
const char kCommittedJournalName[] = "update_committed";
const char kRefusedJournalName[] = "update_journal.refused";
const char kRefusedCommittedJournalName[] = "update_committed.refused";
const char kReportName[] = "update_report";
const char kSequenceRecordName[] = "update_sequence";
const char kTrustedKeyName[] = "update_key.pub";
const char kTrustedRootName[] = "update_root";
const char kRootsDirectoryName[] = "update_roots";
const char kStagingDirectoryName[] = "update";
const char kBackupDirectoryName[] = "update_backup";
const char kUpdaterProgramName[] = "vlto_updater.exe";
const char kMainProgramName[] = "Ostrivan.exe";
const char kUpdateInterfaceName[] = "vlto_update_ui.exe";

const char kNewContentSuffix[] = ".new";
const char kTemporarySuffix[] = "up";
const char kAsideSuffix[] = "old";

const DirectoryName kDirectoryNames[] = {
    {kUpdaterProgramName, false, NameRole::kApplications},
    {kManifestName, false, NameRole::kUpdaters},
    {kManifestSnapshotName, false, NameRole::kUpdaters},
    {kLockName, false, NameRole::kUpdaters},
    {kStagingDirectoryName, true, NameRole::kUpdaters},
    {kBackupDirectoryName, true, NameRole::kUpdaters},
    {kJournalName, false, NameRole::kUpdaters},
    {kCommittedJournalName, false, NameRole::kUpdaters},
    {kRefusedJournalName, false, NameRole::kUpdaters},
    {kRefusedCommittedJournalName, false, NameRole::kUpdaters},
    {kReportName, false, NameRole::kUpdaters},
    {kMainProgramName, false, NameRole::kApplications},
    {kUpdateInterfaceName, false, NameRole::kApplications},
    {kTrustedKeyName, false, NameRole::kReplaceable},
    {kTrustedRootName, false, NameRole::kUpdaters},
    {kRootsDirectoryName, true, NameRole::kUpdaters},
    {kSequenceRecordName, false, NameRole::kUpdaters},
};
const std::size_t kDirectoryNameCount = sizeof kDirectoryNames / sizeof kDirectoryNames[0];

namespace {

std::wstring Wide(const char* ascii) { return std::wstring(ascii, ascii + std::char_traits<char>::length(ascii)); }

bool EndsWith(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool StartsWith(const std::wstring& text, const std::wstring& start) {
    return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

// The names a matched element may be a derived form of: itself, without ".new", and
// without "up" or "old" and the "~N" after them.
std::vector<std::wstring> BasesOf(const std::wstring& element) {
    std::vector<std::wstring> bases{element};
    const std::wstring newContent = Wide(kNewContentSuffix);
    if (EndsWith(element, newContent))
        bases.push_back(element.substr(0, element.size() - newContent.size()));
    std::wstring rest = element;
    const std::size_t tilde = rest.rfind(L'~');
    if (tilde != std::wstring::npos && tilde + 1 < rest.size() &&
        rest.find_first_not_of(L"0123456789", tilde + 1) == std::wstring::npos) {
        rest.erase(tilde);
    }
    for (const char* suffix : {kTemporarySuffix, kAsideSuffix}) {
        const std::wstring wide = Wide(suffix);
        if (EndsWith(rest, wide)) bases.push_back(rest.substr(0, rest.size() - wide.size()));
    }
    return bases;
}

bool IsHex(const std::wstring& text) {
    return text.find_first_not_of(L"0123456789abcdef") == std::wstring::npos;
}

// A long name as the system shortens it: base and extension split at the last dot, each
// without the characters a short name cannot hold.
void ShortParts(const std::wstring& name, std::wstring& base, std::wstring& extension) {
    const std::size_t dot = name.rfind(L'.');
    const auto clean = [](const std::wstring& part) {
        std::wstring kept;
        for (wchar_t c : part)
            if (std::wstring(L" .+,;=[]").find(c) == std::wstring::npos) kept += c;
        return kept;
    };
    base = clean(dot == std::wstring::npos ? name : name.substr(0, dot));
    extension = dot == std::wstring::npos ? std::wstring() : clean(name.substr(dot + 1));
}

// Whether a matched element, in the 8.3 form with a "~", may be the short name the system
// gave `name` or a form derived from it. Windows keeps up to six characters of the long
// name before the "~" (two and four hexadecimal digits of a hash once several names
// share them), Wine four and a hash after it; the extension is the first three
// characters of the long name's.
bool MayBeShortNameOf(const std::wstring& element, const std::wstring& name) {
    const std::size_t dot = element.find(L'.');
    if (dot != element.rfind(L'.')) return false;
    const std::wstring base = element.substr(0, dot);
    const std::wstring extension = dot == std::wstring::npos ? std::wstring() : element.substr(dot + 1);
    const std::size_t tilde = base.find(L'~');
    if (base.size() > 8 || extension.size() > 3 || tilde == std::wstring::npos || tilde == 0 ||
        tilde + 1 == base.size()) {
        return false;
    }
    const std::wstring prefix = base.substr(0, tilde);
    std::wstring longBase;
    std::wstring longExtension;
    ShortParts(name, longBase, longExtension);
    const bool sameStart = StartsWith(longBase, prefix) ||
                           (prefix.size() == 6 && StartsWith(longBase, prefix.substr(0, 2)) &&
                            IsHex(prefix.substr(2)));
    if (!sameStart) return false;
    // The extensions of the name and of its derived forms: ".new" added to it, or "up" or
    // "old" added to its extension (to its base, when it has none).
    std::vector<std::wstring> extensions{Wide(kNewContentSuffix).substr(1)};
    if (longExtension.empty()) {
        extensions.push_back(std::wstring());
    } else {
        for (const std::wstring& derived : {longExtension, longExtension + Wide(kTemporarySuffix),
                                            longExtension + Wide(kAsideSuffix)})
            extensions.push_back(derived.substr(0, 3));
    }
    for (const std::wstring& possible : extensions)
        if (extension == possible) return true;
    return false;
}

}  // namespace

std::wstring AsWindowsMatches(std::wstring element) {
    while (!element.empty() && (element.back() == L'.' || element.back() == L' '))
        element.pop_back();
    for (wchar_t& c : element)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return element;
}

namespace {

bool MatchEntry(const std::wstring& entry, bool derivedForms, NameRole& role) {
    const std::vector<std::wstring> elements = EntryElements(entry);
    if (elements.empty()) return false;
    // Windows takes what follows a ":" for a stream of the file before it
    // (`update_journal:x` is written into the journal).
    const std::wstring& named = elements.front();
    const std::wstring first = AsWindowsMatches(named.substr(0, named.find(L':')));
    const std::vector<std::wstring> bases =
        derivedForms ? BasesOf(first) : std::vector<std::wstring>{first};
    for (std::size_t i = 0; i < kDirectoryNameCount; ++i) {
        const DirectoryName& listed = kDirectoryNames[i];
        if (listed.role == NameRole::kApplications) continue;
        const std::wstring name = AsWindowsMatches(Wide(listed.name));
        if (first == name) {
            // Only the file itself may be replaced, and nothing is installed under it.
            role = elements.size() == 1 ? listed.role : NameRole::kUpdaters;
            return true;
        }
        for (std::size_t b = 1; b < bases.size(); ++b) {
            if (bases[b] == name) {
                role = NameRole::kUpdaters;
                return true;
            }
        }
        if (MayBeShortNameOf(first, name)) {
            role = NameRole::kUpdaters;
            return true;
        }
    }
    return false;
}

}  // namespace

bool RoleOfEntry(const std::wstring& entry, NameRole& role) {
    return MatchEntry(entry, true, role);
}

bool IsUpdatersOwnName(const std::wstring& entry) {
    NameRole role = NameRole::kApplications;
    return MatchEntry(entry, false, role);
}

bool IsDeviceName(const std::wstring& element) {
    // Windows judges the part before the first dot, without the spaces that end it.
    std::wstring stem = element.substr(0, element.find_first_of(L".:"));
    while (!stem.empty() && stem.back() == L' ') stem.pop_back();
    stem = AsWindowsMatches(stem);
    for (const wchar_t* device : {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"})
        if (stem == device) return true;
    if (stem.size() != 4 || (stem.compare(0, 3, L"com") != 0 && stem.compare(0, 3, L"lpt") != 0))
        return false;
    const wchar_t digit = stem[3];
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' ||
           digit == L'\u00B3';
}

}  // namespace vlto::update
