// Reading the update manifest `update_self`: a Boost text archive holding one list of
// strings of 16-bit code units, written by the application through a Windows text-mode
// stream. The first string is the base URL, every later one an entry.
#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace vlto::update {

enum class ManifestStatus {
    kRead,        // the list was read whole
    kRejected,    // the file cannot be opened, or its header is not one this reader knows
    kUnreadable,  // the list after the header is malformed, cut short or empty
};

// Reads the manifest into `list`, one wide string per string of the file, in file order.
// On POSIX a surrogate pair becomes one code point. The file is read only, never changed.
ManifestStatus ReadUpdateManifest(const boost::filesystem::path& manifest,
                                  std::vector<std::wstring>& list);

}  // namespace vlto::update
