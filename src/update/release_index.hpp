// The release index `update_index`: one list, signed as a whole, of every file of a
// release with its length and SHA-256 digest, published at the release's base URL.
//
// The text is bytes, and every line ends with a single LF (no CR anywhere):
//
//     vlto-release-index 1
//     sequence 20261221031500
//     4096 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 lang/en/strings.dat
//     12 <64 hex digits> readme.txt
//
// - Line 1 is exactly `vlto-release-index 1` or `vlto-release-index 2`.
// - Line 2 is `sequence `, then a number: the release's place in the order of releases
//   (the vendor's tool writes the UTC time of writing as YYYYMMDDhhmmss).
// - Then one or more file lines, `LENGTH SP SHA256 SP PATH`: the file's length in bytes,
//   its digest as exactly 64 lowercase hex digits, and its path, which is the rest of
//   the line.
// - A number is 1 to 20 ASCII digits, with no sign and no leading zero unless it is
//   exactly `0`, and its value is at most 2^64-1.
// - A path is valid UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF, no
//   truncated sequence) of at most kMaxIndexedPathBytes bytes, with no byte below 0x20,
//   no 0x7F and no `\`. Its elements are separated by single `/`, and none is empty,
//   `.` or `..`: so there is no leading, trailing or doubled `/`.
// - Paths are strictly ascending in byte order (unsigned bytes, as memcmp compares), so
//   a path is listed at most once.
// - The whole text is at most kMaxReleaseIndexBytes and ends with the LF of its last
//   line: nothing follows it, not even an empty line.
//
// Version 2 adds form lines, each after the file line it belongs to, naming other ways
// to fetch that file, each a zstd frame stored under the base URL at its own path:
//
//     vlto-release-index 2
//     sequence 20261221031500
//     4096 <SHA256 of the file> bin/app.dll
//     zstd 1830 <SHA256 of the form> update_forms/bin/app.dll.zst
//     patch <SHA256 of the file it applies to> 212 <SHA256 of the patch> update_forms/p1/bin/app.dll.zst
//
// - `zstd LENGTH SP SHA256 SP PATH`: the whole file, zstd-compressed; at most one per
//   file, and before its patches.
// - `patch FROMSHA256 SP LENGTH SP SHA256 SP PATH`: a zstd frame made with the file whose
//   digest is FROMSHA256 as its reference (`zstd --patch-from`). A file's patches are
//   strictly ascending by FROMSHA256 (so each source has at most one), and none has the
//   file's own digest as its source.
// - LENGTH and SHA256 are the form's own, as it travels; its PATH follows the path rule.
//   A form's length is at least 1. The decoded bytes are judged against the file line.
// - A form line before any file line, or in a version 1 index, rejects the index.
//
// Version 3 is version 2 with header lines between the sequence line and the first file
// line, in any order, each at most once, each `KEYWORD SP VALUE`:
//
//     vlto-release-index 3
//     sequence 20261221031500
//     base https://updates.example.com/app/
//     4096 <SHA256 of the file> bin/app.dll
//
// - `base URL`: where the release is published, so that the index cannot be passed off
//   as the index of a release published elsewhere. URL is the base URL in the form a
//   request carries it: printable ASCII without space or `\` (0x21 to 0x7E), an http://,
//   https:// or local file: URL as the manifest's base URL must be.
// - `valid FROM UNTIL`: the times (UTC, YYYYMMDDhhmmss) between which the index may be
//   installed, FROM at most UNTIL, so that a mirror cannot serve an old index for ever.
// - `channel NAME`: the channel the release is published on (`stable`, `beta`), one or
//   more ASCII letters, digits, `-` and `.`; an install that lists its channels takes
//   only an index of one of them.
// - `rollout BP`: the share of installs, in basis points from 0 to 10000, that take the
//   release; absent, every install does. Which installs do is drawn from the digest of
//   the text from the first file line on, which the header lines leave alone, so that
//   the same files re-signed with a higher share keep every install already in.
// - A header line is told from a file line by its first byte, which is not a digit.
//   An unknown keyword, a repeated one, or a malformed value rejects the index, as does
//   any header line in a version 1 or 2 index: an index is never read with a line of it
//   ignored.
// - `executable`, the whole line, directly after a file line and before its forms: the
//   file is a program, installed with its execute bits set where its read bits are (on
//   POSIX; Windows has no such bit). A file line without it is a file installed without
//   any. Anywhere else, twice, or in a version 1 or 2 index, it rejects the index.
//
// Anything malformed anywhere rejects the whole index.
#pragma once

#include "update/sha256.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlto::update {

// A larger text is rejected before any of it is parsed.
constexpr std::size_t kMaxReleaseIndexBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxIndexedPathBytes = 32767;

// The header lines of a version 3 index; each member is empty when its line is absent.
struct IndexHeader {
    std::string base;  // the `base` line's URL
    std::string valid;  // the `valid` line's value, "FROM UNTIL"
    std::uint64_t validFrom = 0;   // its times as UTC stamps, when it is there
    std::uint64_t validUntil = 0;
    std::string channel;  // the `channel` line's name
    std::string rollout;  // the `rollout` line's value, decimal basis points
    std::uint32_t rolloutBasisPoints = 10000;  // its value; every install without the line
};

// The share of installs, in basis points, that takes a release without a `rollout` line.
constexpr std::uint32_t kWholeRollout = 10000;

// True when `name` may stand in a `channel` line: one or more ASCII letters, digits, `-`
// and `.`.
bool IsChannelName(std::string_view name);

struct IndexedFile {
    std::uint64_t length = 0;
    Sha256Digest sha256{};
};

// Another way to fetch a listed file: its compressed form, or a patch from one earlier
// version of it.
struct IndexedForm {
    enum class Kind : std::uint8_t { kCompressed, kPatch };
    Kind kind = Kind::kCompressed;
    Sha256Digest source{};  // of a patch: the digest of the file it applies to
    IndexedFile travels;    // the form's own length and digest
};

// The largest form the updater applies: a patch whose source, or a form whose decoded
// file, is larger is never attempted (the whole file is fetched instead), and the
// vendor's tool makes none.
constexpr std::uint64_t kMaxDecodedFormBytes = 64 * 1024 * 1024;

// A parsed index. It holds the paths in one string and, per file, one 48-byte record
// (offset and size of the path in that string, length, digest): a file costs 48 bytes
// plus the bytes of its path. A form costs one more record of its own, kept apart in
// the order of the files, plus its path; a file without forms costs nothing more.
// Lookups are binary searches.
// Where an index's text breaks its format, for the vendor who wrote it: the number of the
// line (from 1; 0 for the text as a whole) and what was expected there.
struct IndexFault {
    std::size_t line = 0;
    std::string expected;
};

class ReleaseIndex {
public:
    // Parses `text` strictly; on any fault returns false, leaves the index empty and, with
    // `fault`, says where and what.
    bool Parse(std::string_view text, IndexFault* fault = nullptr);

    std::uint64_t sequence() const { return sequence_; }
    // The number of files listed.
    std::size_t size() const { return records_.size(); }
    // The file listed under `path` (UTF-8, '/' between directories, compared exactly,
    // case included), or nullptr.
    const IndexedFile* Find(std::string_view path) const;
    // The same, and the file's place in the index (0 to size() - 1), for callers that keep
    // something per listed file.
    const IndexedFile* Find(std::string_view path, std::size_t& position) const;
    // The path and the file at a place in the index (0 to size() - 1).
    std::string_view PathAt(std::size_t position) const { return PathOf(records_[position]); }
    const IndexedFile& FileAt(std::size_t position) const { return records_[position].file; }
    // Whether the index marks the file at a place as executable (version 3 only).
    bool ExecutableAt(std::size_t position) const { return records_[position].executable; }
    // The format version of the text parsed (1, 2 or 3).
    int version() const { return version_; }
    const IndexHeader& header() const { return header_; }
    // The SHA-256 of the text from its first file line to its end: what a rollout draws
    // its installs by. Taken only for an index with a `rollout` line; all zero otherwise.
    const Sha256Digest& filesDigest() const { return filesDigest_; }
    // The release keys whose signatures vouched for this index (their base64 key lines,
    // by commas), as its fetch found them; empty until one has.
    const std::string& signers() const { return signers_; }
    void SetSigners(std::string signers) { signers_ = std::move(signers); }
    // The forms of the file at `position`: `count` forms from form number `first` on
    // (the compressed form first, then the patches by source), count 0 when it has none.
    void FormsOf(std::size_t position, std::size_t& first, std::size_t& count) const;
    const IndexedForm& FormAt(std::size_t form) const { return forms_[form].form; }
    std::string_view FormPathAt(std::size_t form) const {
        return std::string_view(paths_).substr(forms_[form].pathOffset, forms_[form].pathSize);
    }
    // The form of the file at `position` that is a patch from `source`, or nullptr, and
    // its form number.
    const IndexedForm* PatchFrom(std::size_t position, const Sha256Digest& source,
                                 std::size_t& form) const;
    // Its compressed form, or nullptr, and its form number.
    const IndexedForm* CompressedForm(std::size_t position, std::size_t& form) const;

private:
    struct Record {
        std::uint32_t pathOffset = 0;
        // A path is at most kMaxIndexedPathBytes, so the size and the flag share the four
        // bytes a size took before.
        std::uint16_t pathSize = 0;
        bool executable = false;
        IndexedFile file;
    };

    std::string_view PathOf(const Record& record) const {
        return std::string_view(paths_).substr(record.pathOffset, record.pathSize);
    }

    struct FormRecord {
        std::uint32_t filePosition = 0;
        std::uint32_t pathOffset = 0;
        std::uint32_t pathSize = 0;
        IndexedForm form;
    };

    std::uint64_t sequence_ = 0;
    int version_ = 0;
    IndexHeader header_;
    Sha256Digest filesDigest_{};
    std::string signers_;
    std::string paths_;
    std::vector<Record> records_;
    std::vector<FormRecord> forms_;
};

// The number rule of the index, for the sequence given to the vendor's tool as well.
bool ParseIndexNumber(std::string_view digits, std::uint64_t& value);

// True when `path` may stand in a file line of an index (the path rule above).
bool IsIndexablePath(std::string_view path);

// The header lines of `header`, in the order the format lists them, each ending with LF;
// empty when it has none. False when a member would not pass the parser's rule.
bool IndexHeaderText(const IndexHeader& header, std::string& text);

}  // namespace vlto::update
