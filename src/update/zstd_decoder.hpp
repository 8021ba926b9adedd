// Decoding one form of a release file (a zstd frame: the file compressed, or a patch made
// with an earlier version of it as its reference) into a new file, judged as it is
// decoded.
#pragma once

#include "update/outcome.hpp"
#include "update/release_index.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>

namespace vlto::update {

// Decodes the single zstd frame in `form` into `target`, a new file that ends up holding
// exactly `file.length` bytes with `file.sha256` as their digest; on any fault it is
// removed again. `reference` names the file a patch was made from (empty for a
// compressed form); it is mapped, not read, and so is `target`, which serves as the
// decoder's window: the frame's back-references are read from the file's own pages, so
// the decoder allocates no window of its own, and none above 2^kMaxFormWindowLog is
// accepted. Nothing is decoded beyond the signed length: a frame that would write one
// byte more is refused there. The memory that holds what is already decoded and judged,
// and what was read of the reference, is given back to the system every
// kResidentDecodedBytes: what stays resident is what the back-references read again,
// about the frame's window, whatever the size of the file. A fault is one of the
// Refusal::kForm... codes, at Step::kDecode, with the system's code of a read or write
// that failed.
Outcome DecodeForm(const boost::filesystem::path& form, const boost::filesystem::path& reference,
                   const IndexedFile& file, const boost::filesystem::path& target);

constexpr int kMaxFormWindowLog = 27;
constexpr std::size_t kResidentDecodedBytes = 1024 * 1024;

}  // namespace vlto::update
