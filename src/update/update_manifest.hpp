// Reading the update manifest `update_self`: a Boost text archive holding one list of
// strings of 16-bit code units, written by the application through a Windows text-mode
// stream. The first string is the base URL, every later one an entry.
#pragma once

#include "update/outcome.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlto::update {

// The longest string a manifest may hold, in UTF-16 code units: the longest path Windows
// takes, and so the longest base URL or entry that can name anything. A longer string
// makes the list unreadable, and nothing is allocated for it.
constexpr std::uint32_t kMaxManifestStringUnits = 32767;

// Reads a manifest one string at a time, so that memory does not grow with the list.
// The file stays open, shared, until the reader goes.
class UpdateManifestReader {
public:
    UpdateManifestReader();
    ~UpdateManifestReader();
    UpdateManifestReader(const UpdateManifestReader&) = delete;
    UpdateManifestReader& operator=(const UpdateManifestReader&) = delete;

    // Opens the file and reads everything before its first string: success when the
    // strings can be read, otherwise why not (Refusal::kManifestRejected or
    // kManifestUnreadable, with the system's code when a read failed).
    Outcome Open(const boost::filesystem::path& manifest);
    // Reads the next string. False at the end of the list, or when a string is malformed
    // or cut short.
    bool Next(std::wstring& text);
    // After Next returned false: success when every string the list announced was read,
    // otherwise why the list is not whole.
    Outcome status() const;

private:
    Outcome Stop(Refusal refusal, platform::Status cause = 0);

    struct Input;
    std::unique_ptr<Input> input_;
    boost::filesystem::path manifest_;
    std::uint64_t remaining_ = 0;
    // Why the strings cannot be read, kept apart from its Outcome so that a string refused
    // while it is read allocates nothing.
    std::optional<Refusal> refusal_ = Refusal::kManifestRejected;
    platform::Status cause_ = 0;
};

// Reads the manifest into `list`, one wide string per string of the file, in file order.
// On POSIX a surrogate pair becomes one code point. The file is read only, never changed.
// `list` is left empty unless the whole list was read.
Outcome ReadUpdateManifest(const boost::filesystem::path& manifest,
                           std::vector<std::wstring>& list);

}  // namespace vlto::update
