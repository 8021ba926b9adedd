#include "update/entry_path.hpp"

#include "update/wide_text.hpp"

#include <cstdint>

#include <vector>

namespace vlto::update {

namespace {

// The entry's elements, split on both separators, so that one manifest serves every
// platform. Empty elements (doubled, leading or trailing separators) are dropped: a
// leading separator must not make the path absolute.
std::vector<std::wstring> EntryElements(const std::wstring& entry) {
    std::vector<std::wstring> elements;
    std::wstring element;
    for (wchar_t c : entry) {
        if (c == L'\\' || c == L'/') {
            if (!element.empty()) elements.push_back(element);
            element.clear();
        } else {
            element += c;
        }
    }
    if (!element.empty()) elements.push_back(element);
    return elements;
}

// An element as Windows matches it against a name on disk: without trailing dots and
// spaces, ASCII letters in lower case.
std::wstring AsWindowsMatches(std::wstring element) {
    while (!element.empty() && (element.back() == L'.' || element.back() == L' '))
        element.pop_back();
    for (wchar_t& c : element)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return element;
}

// The updater's own files in the application directory.
const wchar_t* const kUpdaterFiles[] = {
    L"update_lock",   L"update_sequence", L"update_sequence.new", L"update_self",
    L"update_self.pass", L"update_report", L"update_journal",
    // What the application trusts: no release may replace it, or a leaked release key
    // could make itself the only key trusted from then on.
    L"update_key.pub", L"update_root", L"update_root.new", L"update_release_record",
    L"update_release_record.new",
};
// The updater's own directories; everything under them is the updater's as well.
const wchar_t* const kUpdaterDirectories[] = {L"update", L"update_backup", L"update_roots"};

}  // namespace

bool NamesUpdaterFile(const std::wstring& entry) {
    const std::vector<std::wstring> elements = EntryElements(entry);
    if (elements.empty()) return false;
    const std::wstring first = AsWindowsMatches(elements.front());
    for (const wchar_t* directory : kUpdaterDirectories)
        if (first == directory) return true;
    if (elements.size() != 1) return false;
    for (const wchar_t* file : kUpdaterFiles)
        if (first == file) return true;
    return false;
}

bool IsAcceptableEntry(const std::wstring& entry) {
    const std::vector<std::wstring> elements = EntryElements(entry);
    if (elements.empty()) return false;
    for (const std::wstring& element : elements) {
        if (element == L"..") return false;
    }
    return true;
}

boost::filesystem::path EntryPath(const std::wstring& entry) {
    boost::filesystem::path path;
    for (const std::wstring& element : EntryElements(entry)) {
        path /= boost::filesystem::path(element);
    }
    return path;
}

bool EntryIndexPath(const std::wstring& entry, std::string& indexPath) {
    std::wstring slashed = entry;
    for (std::size_t i = 0; i < slashed.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(slashed[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && sizeof(wchar_t) == 2 && i + 1 < slashed.size()) {
            const auto next = static_cast<std::uint32_t>(slashed[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                ++i;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) return false;
        if (slashed[i] == L'\\') slashed[i] = L'/';
    }
    indexPath = Utf8FromWide(slashed);
    return true;
}

}  // namespace vlto::update
