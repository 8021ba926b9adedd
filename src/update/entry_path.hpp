// How an entry of the manifest names a file under the application directory.
#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace vlto::update {

// True when the entry may be installed: it names at least one element and none of its
// elements, split on both `\` and `/`, is "..".
bool IsAcceptableEntry(const std::wstring& entry);

// The entry as a relative path: its elements, split on both `\` and `/`, joined with the
// platform's separator, so one manifest serves Windows and POSIX alike.
boost::filesystem::path EntryPath(const std::wstring& entry);

// The entry as the release index lists it: `\` taken as `/`, otherwise exactly as written,
// in UTF-8. False for an entry that holds a lone surrogate, which names no file an index
// can list.
bool EntryIndexPath(const std::wstring& entry, std::string& indexPath);

}  // namespace vlto::update
