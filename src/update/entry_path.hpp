// How an entry of the manifest names a file under the application directory.
#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace vlto::update {

// True when the entry may be installed: it names at least one element and none of its
// elements, split on both `\` and `/`, is "..".
bool IsAcceptableEntry(const std::wstring& entry);

// The entry's elements, split on both `\` and `/`, so that one manifest serves every
// platform.
std::vector<std::wstring> EntryElements(const std::wstring& entry);

// True when the entry names one of the updater's own files or directories, as the table of
// the application directory's names (own_names.hpp) gives them: the name itself, a form
// derived from it, anything under it, or an 8.3 short name of one. Names are compared as
// Windows compares them, on every platform, so that one manifest means the same on both.
// The trusted key, `update_key.pub`, is not among them: a release signed by the current
// key may replace it, and the new key is first used by the next pass.
bool NamesUpdaterFile(const std::wstring& entry);

// True when an element of the entry names a Windows device (IsDeviceName). Judged on every
// platform, for the same reason.
bool NamesDevice(const std::wstring& entry);

// The entry as a relative path: its elements, split on both `\` and `/`, joined with the
// platform's separator, so one manifest serves Windows and POSIX alike.
boost::filesystem::path EntryPath(const std::wstring& entry);

// The entry as the release index lists it: `\` taken as `/`, otherwise exactly as written,
// in UTF-8. False for an entry that holds a lone surrogate, which names no file an index
// can list.
bool EntryIndexPath(const std::wstring& entry, std::string& indexPath);

}  // namespace vlto::update
