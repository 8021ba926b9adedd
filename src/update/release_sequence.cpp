#include "update/release_sequence.hpp"

#include "update/minisign.hpp"
#include "update/pass_files.hpp"
#include "update/release_index.hpp"

#include <string>

namespace vlto::update {
namespace fs = boost::filesystem;

namespace {

// A number and its line end; anything longer is not a record.
constexpr std::size_t kMaxRecordBytes = 64;

}  // namespace

bool ReadRecordedSequence(const fs::path& applicationDirectory, std::uint64_t& sequence) {
    std::string text;
    if (!ReadSmallFile(applicationDirectory / kSequenceRecordName, text, kMaxRecordBytes))
        return false;
    if (text.empty() || text.back() != '\n') return false;
    text.pop_back();
    // A record written by another tool (an installer, say) may end its line with CR LF.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return ParseIndexNumber(text, sequence);
}

bool IsAcceptableSequence(const fs::path& applicationDirectory, std::uint64_t sequence) {
    std::uint64_t recorded = 0;
    if (!ReadRecordedSequence(applicationDirectory, recorded)) return true;
    return sequence >= recorded;
}

platform::Status RecordSequence(const fs::path& applicationDirectory, std::uint64_t sequence) {
    if (const platform::Status written = ReplaceWithNewContent(
            applicationDirectory / kSequenceRecordName, std::to_string(sequence) + "\n")) {
        return written;
    }
    return platform::FlushDirectory(applicationDirectory);
}

}  // namespace vlto::update
