#include "update/own_names.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace vlto::update {

const char kManifestName[] = "update_self";
const char kManifestSnapshotName[] = "update_self.pass";
const char kLockName[] = "update_lock";
const char kJournalName[] = "update_journal";
const char kCommittedJournalName[] = "update_committed";
const char kReportName[] = "update_report";
const char kSequenceRecordName[] = "update_sequence";
const char kReleaseRecordName[] = "update_release_record";
const char kChannelListName[] = "update_channel";
const char kInstallIdName[] = "update_install_id";
const char kTrustedKeyName[] = "update_key.pub";
const char kTrustedRootName[] = "update_root";
const char kRootsDirectoryName[] = "update_roots";
const char kStagingDirectoryName[] = "update";
const char kBackupDirectoryName[] = "update_backup";
const char kUpdaterProgramName[] = "vlto_updater.exe";
const char kMainProgramName[] = "Ostrivan.exe";
const char kUpdateInterfaceName[] = "vlto_update_ui.exe";

const char kNewContentSuffix[] = ".new";
const char kSetAsideSuffix[] = ".refused";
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
    {kReportName, false, NameRole::kUpdaters},
    {kMainProgramName, false, NameRole::kApplications},
    {kUpdateInterfaceName, false, NameRole::kApplications},
    // What the application trusts changes only through a new root: a release that could
    // replace the key could make a leaked key the only one trusted from then on.
    {kTrustedKeyName, false, NameRole::kUpdaters},
    {kTrustedRootName, false, NameRole::kUpdaters},
    {kRootsDirectoryName, true, NameRole::kUpdaters},
    {kSequenceRecordName, false, NameRole::kUpdaters},
    {kReleaseRecordName, false, NameRole::kUpdaters},
    // Which releases this install takes: a release that could rewrite them could move an
    // install to another channel, or into a rollout it was drawn out of.
    {kChannelListName, false, NameRole::kUpdaters},
    {kInstallIdName, false, NameRole::kUpdaters},
};
const std::size_t kDirectoryNameCount = sizeof kDirectoryNames / sizeof kDirectoryNames[0];

namespace {

std::wstring Wide(const char* ascii) {
    return std::wstring(ascii, ascii + std::char_traits<char>::length(ascii));
}

bool StartsWith(const std::wstring& text, const std::wstring& start) {
    return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

// Whether a matched element is a form the updater derives from `name`: with ".new" or
// ".refused" added, or "up" or "old" and then, maybe, "~N".
bool IsDerivedForm(const std::wstring& element, const std::wstring& name) {
    if (element.size() <= name.size() || element.compare(0, name.size(), name) != 0) return false;
    std::wstring_view rest = std::wstring_view(element).substr(name.size());
    const auto is = [&](const char* ascii) {
        const std::size_t length = std::char_traits<char>::length(ascii);
        if (rest.size() < length) return false;
        for (std::size_t i = 0; i < length; ++i)
            if (rest[i] != static_cast<wchar_t>(ascii[i])) return false;
        return true;
    };
    for (const char* suffix : {kNewContentSuffix, kSetAsideSuffix})
        if (is(suffix)) return rest.size() == std::char_traits<char>::length(suffix);
    for (const char* suffix : {kTemporarySuffix, kAsideSuffix}) {
        if (!is(suffix)) continue;
        const std::wstring_view after = rest.substr(std::char_traits<char>::length(suffix));
        if (after.empty()) return true;
        return after.size() >= 2 && after[0] == L'~' &&
               after.find_first_not_of(L"0123456789", 1) == std::wstring_view::npos;
    }
    return false;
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
    // The extensions of the name and of its derived forms: ".new" or ".refused" added to
    // it, or "up" or "old" added to its extension (to its base, when it has none).
    std::vector<std::wstring> extensions{Wide(kNewContentSuffix).substr(1, 3),
                                         Wide(kSetAsideSuffix).substr(1, 3)};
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

// The table's names of the updater's, as AsWindowsMatches gives them, made once: every
// entry of a list is judged against them.
const std::vector<std::pair<std::wstring, NameRole>>& UpdatersNames() {
    static const std::vector<std::pair<std::wstring, NameRole>> names = [] {
        std::vector<std::pair<std::wstring, NameRole>> made;
        for (std::size_t i = 0; i < kDirectoryNameCount; ++i)
            if (kDirectoryNames[i].role != NameRole::kApplications)
                made.emplace_back(AsWindowsMatches(Wide(kDirectoryNames[i].name)),
                                  kDirectoryNames[i].role);
        return made;
    }();
    return names;
}

// The first element of an entry, and whether more follow, without the rest: every entry
// of a list is judged.
bool FirstElement(const std::wstring& entry, std::wstring& first, bool& more) {
    std::size_t begin = entry.find_first_not_of(L"\\/");
    if (begin == std::wstring::npos) return false;
    const std::size_t end = entry.find_first_of(L"\\/", begin);
    first = entry.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
    more = end != std::wstring::npos && entry.find_first_not_of(L"\\/", end) != std::wstring::npos;
    return true;
}

bool MatchEntry(const std::wstring& entry, bool derivedForms, NameRole& role) {
    std::wstring named;
    bool more = false;
    if (!FirstElement(entry, named, more)) return false;
    // Windows takes what follows a ":" for a stream of the file before it
    // (`update_journal:x` is written into the journal).
    const std::wstring first = AsWindowsMatches(named.substr(0, named.find(L':')));
    // Every short name holds a "~".
    const bool mayBeShort = first.find(L'~') != std::wstring::npos;
    for (const auto& [name, listedRole] : UpdatersNames()) {
        if (first == name) {
            // Only the file itself may be replaced, and nothing is installed under it.
            role = more ? NameRole::kUpdaters : listedRole;
            return true;
        }
        if ((derivedForms && IsDerivedForm(first, name)) ||
            (mayBeShort && MayBeShortNameOf(first, name))) {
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

bool IsDeviceName(std::wstring_view element) {
    // Windows judges the part before the first dot, without the spaces that end it.
    std::wstring_view stem = element.substr(0, element.find_first_of(L".:"));
    while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
    if (stem.size() < 3 || stem.size() > 7) return false;
    const auto lower = [](wchar_t c) {
        return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    };
    const auto is = [&](std::wstring_view device) {
        if (stem.size() != device.size()) return false;
        for (std::size_t i = 0; i < device.size(); ++i)
            if (lower(stem[i]) != device[i]) return false;
        return true;
    };
    for (const wchar_t* device : {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"})
        if (is(device)) return true;
    if (stem.size() != 4) return false;
    const auto starts = [&](const wchar_t* port) {
        return lower(stem[0]) == port[0] && lower(stem[1]) == port[1] && lower(stem[2]) == port[2];
    };
    if (!starts(L"com") && !starts(L"lpt")) return false;
    const wchar_t digit = stem[3];
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' ||
           digit == L'\u00B3';
}

}  // namespace vlto::update
