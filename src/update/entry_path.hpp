// How an entry of the manifest names a file under the application directory.
#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace vlto::update {

// True when the entry may be installed: it names at least one element and none of its
// elements, split on both `\` and `/`, is "..".
bool IsAcceptableEntry(const std::wstring& entry);

// True when the entry names one of the updater's own files or directories: the lock, the
// sequence record and its temporary name, the manifest and the pass's copy of it, the
// report and the journal, the trusted key and root (`update_key.pub`, `update_root` and
// its temporary name), or anything under the staging (`update/`), backup
// (`update_backup/`) or roots (`update_roots/`) directories. Names are compared as Windows
// compares them (ASCII case aside, trailing dots and spaces dropped), on every platform,
// so that one manifest means the same on both. Trust changes only through a new root.
bool NamesUpdaterFile(const std::wstring& entry);

// The entry as a relative path: its elements, split on both `\` and `/`, joined with the
// platform's separator, so one manifest serves Windows and POSIX alike.
boost::filesystem::path EntryPath(const std::wstring& entry);

// The entry as the release index lists it: `\` taken as `/`, otherwise exactly as written,
// in UTF-8. False for an entry that holds a lone surrogate, which names no file an index
// can list.
bool EntryIndexPath(const std::wstring& entry, std::string& indexPath);

}  // namespace vlto::update
