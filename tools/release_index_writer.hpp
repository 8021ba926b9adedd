// Writing the release index (update_index) of a folder that holds a release, laid out as
// the files are in the application directory.
#pragma once

#include "update/release_index.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vlto::manifest {

// How far the writing of an index has come: handed over before the first file and after
// each file, its forms included, so that a caller can show it.
struct IndexedSoFar {
    std::uint64_t files = 0;
    std::uint64_t filesTotal = 0;
    std::uint64_t bytes = 0;       // the lengths of the files done, added up
    std::uint64_t bytesTotal = 0;  // the lengths of every file to list
};
using IndexProgress = std::function<void(const IndexedSoFar&)>;

// The index text listing every regular file under `releaseDirectory`, at any depth, with
// its length and SHA-256 digest, under its path relative to the folder ('/' between
// directories, UTF-8), in byte order. Left out: `update_index` and `update_index.minisig`
// at the top of the folder, which are the index and its signature, every `*.minisig` at
// any depth, the folder update_forms at the top (the forms of a version 2 index), the
// folder update_roots at the top (the chain of roots),
// symbolic links (a link to a directory is not entered) and anything that is not a
// regular file. Throws std::runtime_error, naming the file, when a file cannot be
// read, a name cannot stand in an index, or the index would be too large.
// With any line in `header`, the index is version 3 and holds those header lines.
// Throws std::runtime_error when a header line would not pass the updater's parser.
std::string ReleaseIndexText(const boost::filesystem::path& releaseDirectory,
                             std::uint64_t sequence, const update::IndexHeader& header = {},
                             const IndexProgress& progress = {});

// The other forms a release's files may travel in (a version 2 index).
struct ReleaseForms {
    // Earlier release folders: for each file that one of them holds under the same path
    // with other content, a patch from that content (zstd's --patch-from format).
    std::vector<boost::filesystem::path> patchFrom;
    // A zstd-compressed form of every file it makes at least a tenth smaller.
    bool compress = false;
};

// The folder of the release folder that the forms are written to; it is never listed.
constexpr const char kFormsFolder[] = "update_forms";
// The roots published with the release, which the updater walks before the index and
// never installs as files.
constexpr const char kRootsFolder[] = "update_roots";

// The index text as above, in version 2, with the forms asked for: each is written under
// `releaseDirectory`/update_forms and listed after its file. A patch is kept only when it
// is smaller than what would travel without it (the compressed form, else the file).
// Neither form is made for a file, or from a source, above the updater's decoding bound
// (update::kMaxDecodedFormBytes): the updater would never apply it.
std::string ReleaseIndexText(const boost::filesystem::path& releaseDirectory,
                             std::uint64_t sequence, const ReleaseForms& forms,
                             const update::IndexHeader& header = {},
                             const IndexProgress& progress = {});

// The paths ReleaseIndexText would list for `releaseDirectory`, in the same order, without
// reading any file. Throws as ReleaseIndexText does for a folder or name it cannot list.
std::vector<std::string> ReleaseFolderPaths(const boost::filesystem::path& releaseDirectory);

// The UTC time given in seconds since 1970-01-01 00:00:00 UTC, as the decimal number
// YYYYMMDDhhmmss (0 gives 19700101000000), and the same for the time now.
std::uint64_t SequenceFromUnixTime(std::int64_t seconds);
std::uint64_t SequenceFromUtcNow();

}  // namespace vlto::manifest
