/*
 * Judges the names in manifest entries and turns entries into paths. EntryElements feeds both
 * IsAcceptableEntry and EntryPath, so the elements judged are the ones joined; EntryPath itself
 * refuses nothing, not even "..". EntryIndexPath works on the raw text instead.
 */
#include "update/entry_path.hpp"

#include "update/own_names.hpp"
#include "update/wide_text.hpp"

#include <cstdint>

#include <vector>

namespace vlto::update {

// Empty elements (doubled, leading or trailing separators) are dropped: a leading
// separator must not make the path absolute.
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

bool NamesUpdaterFile(const std::wstring& entry) {
    NameRole role = NameRole::kApplications;
    return RoleOfEntry(entry, role) && role == NameRole::kUpdaters;
}

bool NamesDevice(const std::wstring& entry) {
    for (std::size_t begin = 0; begin < entry.size();) {
        std::size_t end = entry.find_first_of(L"\\/", begin);
        if (end == std::wstring::npos) end = entry.size();
        if (end > begin && IsDeviceName(std::wstring_view(entry).substr(begin, end - begin)))
            return true;
        // Steps over the separator, or past the end after the last element: `a/nul` (size 5) gives
        // begin 0, 2, then 6, which ends the loop.
        begin = end + 1;
    }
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

// Empty elements stay, unlike in EntryPath: `a//b` is `a//b` here and `a/b` there. On false,
// `indexPath` is left as it was.
bool EntryIndexPath(const std::wstring& entry, std::string& indexPath) {
    std::wstring slashed = entry;
    for (std::size_t i = 0; i < slashed.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(slashed[i]);
        // Pairs are accepted only where wchar_t has 16 bits; with a wider one, any surrogate is
        // refused below. A pair is stepped over whole, or its second half would be refused as a
        // lone one.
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
