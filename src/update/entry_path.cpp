#include "update/entry_path.hpp"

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

}  // namespace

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

std::wstring EntryFileName(const std::wstring& entry) {
    const std::vector<std::wstring> elements = EntryElements(entry);
    return elements.empty() ? std::wstring() : elements.back();
}

}  // namespace vlto::update
