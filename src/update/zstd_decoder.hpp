// Decoding one form of a release file (a zstd frame: the file compressed, or a patch made
// with an earlier version of it as its reference) into memory, judged as it is decoded.
#pragma once

#include "update/release_index.hpp"

#include <boost/filesystem/path.hpp>

#include <string>
#include <string_view>

namespace vlto::update {

enum class FormFault {
    kNone,
    kUnreadable,    // the form could not be read
    kTooLarge,      // the file or the reference is above kMaxDecodedFormBytes
    kMalformed,     // not one whole zstd frame, or a window above the decoder's limit
    kBeyondLength,  // decodes to more bytes than the file's signed length
    kShort,         // ends before the file's signed length
    kNotGenuine,    // the decoded bytes are not the file's signed digest
    kNoMemory,
};

// Decodes the single zstd frame in `form` into `decoded`, which ends up holding exactly
// `file.length` bytes with `file.sha256` as their digest, or the fault that stopped it.
// `reference` is the content a patch was made from (empty for a compressed form). The
// decoded bytes go straight into one buffer of the signed length (plus one byte, so that
// the first byte beyond it is seen and refused); no window of the decoder's own is
// allocated, and none above 2^kMaxFormWindowLog is accepted.
FormFault DecodeForm(const boost::filesystem::path& form, std::string_view reference,
                     const IndexedFile& file, std::string& decoded);

// Reads `file` whole into `content`, when it is at most kMaxDecodedFormBytes long.
FormFault ReadReference(const boost::filesystem::path& file, std::string& content);

constexpr int kMaxFormWindowLog = 27;

}  // namespace vlto::update
