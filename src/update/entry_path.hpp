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

// The entry's last element, the name its signature must carry.
std::wstring EntryFileName(const std::wstring& entry);

}  // namespace vlto::update
