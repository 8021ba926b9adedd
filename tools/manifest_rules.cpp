/*
 * Puts a base URL or an entry to the updater's own checks and answers with the broken rule in
 * words, or with nothing when all hold. The UTF-16 overloads widen their text and leave the work
 * to the wide ones. An entry's checks run in order, and the first that fails gives the answer.
 */
#include "manifest_rules.hpp"

#include "update/download_url.hpp"
#include "update/entry_path.hpp"
#include "update/release_index.hpp"
#include "update/wide_text.hpp"

namespace vlto::manifest {

std::string BaseUrlProblem(const std::u16string& baseUrl) {
    return BaseUrlProblem(update::WideFromUtf16(baseUrl));
}

std::string BaseUrlProblem(const std::wstring& baseUrl) {
    return update::BrokenBaseUrlRule(baseUrl);
}

std::string EntryProblem(const std::u16string& entry, std::string& indexPath) {
    return EntryProblem(update::WideFromUtf16(entry), indexPath);
}

std::string EntryProblem(const std::wstring& text, std::string& indexPath) {
    if (!update::IsAcceptableEntry(text)) {
        return "an entry must name a file, and no element of it may be '..'";
    }
    if (update::NamesUpdaterFile(text)) {
        return "the entry names one of the updater's own files (the lock, the journal, the "
               "report, the staging or backup folder, ...), which no release replaces";
    }
    if (update::NamesDevice(text)) {
        return "an element of the entry names a Windows device (CON, NUL, COM1, LPT1, ..., with "
               "or without an extension), where no file can be installed";
    }
    // Fills indexPath, which the next check reads, so this one must come before it. An entry
    // refused further up leaves the caller's indexPath untouched.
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
