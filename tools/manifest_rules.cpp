#include "manifest_rules.hpp"

#include "update/download_url.hpp"
#include "update/entry_path.hpp"
#include "update/release_index.hpp"
#include "update/wide_text.hpp"

namespace vlto::manifest {

std::string BaseUrlProblem(const std::u16string& baseUrl) {
    const std::wstring url = update::WideFromUtf16(baseUrl);
    if (!update::IsAllowedBaseUrl(url)) {
        return "the base URL must be an http:// or https:// URL, or a file: URL of this "
               "machine (no other host, no network share), without control characters";
    }
    if (url.back() != L'/' && url.back() != L'\\') {
        return "the base URL must end with '/': each entry is appended to it as it is";
    }
    return {};
}

std::string EntryProblem(const std::u16string& entry, std::string& indexPath) {
    const std::wstring text = update::WideFromUtf16(entry);
    if (!update::IsAcceptableEntry(text)) {
        return "an entry must name a file, and no element of it may be '..'";
    }
    if (!update::EntryIndexPath(text, indexPath)) {
        return "an entry may not hold a lone UTF-16 surrogate: no release index can list it";
    }
    if (!update::IsIndexablePath(indexPath)) {
        return "no release index can list this entry: an element is empty or '.', it begins "
               "or ends with a separator, or it holds a control character";
    }
    return {};
}

}  // namespace vlto::manifest
