// The record of the newest release this application directory has installed from, kept so
// that an older index (a rollback to files with known holes, say) is refused.
#pragma once

#include "platform/platform.hpp"
#include "update/own_names.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>

namespace vlto::update {


// The recorded sequence number. False when there is no record, or when it does not hold
// one number: a damaged record is treated as none, since no run of this program can
// write one (it is replaced in one step) and refusing every release forever because of
// it would leave the application without updates for good.
bool ReadRecordedSequence(const boost::filesystem::path& applicationDirectory,
                          std::uint64_t& sequence);

// Whether an index with `sequence` may be installed: it is not older than the record.
bool IsAcceptableSequence(const boost::filesystem::path& applicationDirectory,
                          std::uint64_t sequence);

// Records `sequence`: written to a temporary name, flushed and put in place in one step,
// then the directory flushed, as the installed files are. Returns the system error code
// of the step that failed, or 0.
[[nodiscard]] platform::Status RecordSequence(const boost::filesystem::path& applicationDirectory,
                                std::uint64_t sequence);

}  // namespace vlto::update
