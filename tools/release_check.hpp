// Checking a release as the updater will see it: its index and signature fetched and
// verified by the updater's own code, and then every file the index lists, and every
// patch and compressed form of one, downloaded through the same transfer engine, each cut
// at its signed length, and judged by its length and SHA-256; a compressed form also by
// what the updater's decoder makes of it.
#pragma once

#include "update/update_root.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace vlto::manifest {

// The base URL of a release folder on this machine: a file: URL of its absolute path,
// `/` between directories, ending with `/` (file:///srv/rel/ on POSIX, file:///C:/rel/
// on Windows). Characters that a URL reads as its own (`%`, `#`, `?`) are escaped; the
// rest stay as they are, and the download URL encodes them as every base URL's.
std::wstring FileBaseUrl(const boost::filesystem::path& folder);

struct ReleaseCheck {
    bool indexFetched = false;
    std::uint64_t sequence = 0;
    std::string base;         // the base URL the index names, if any
    std::string channel;      // the channel it names, if any
    std::string rollout;      // its rollout share in basis points, if it has the line
    std::uint64_t files = 0;  // listed in the index
    std::uint64_t bytes = 0;  // their lengths added up
    std::uint64_t forms = 0;  // patches and compressed forms listed (a version 2 index)
    std::uint64_t problems = 0;
    std::uint64_t rootVersion = 0;  // the root the index was judged under
    std::uint64_t rootsTaken = 0;   // roots the walk took from the release
    std::size_t signers = 0;        // release keys of that root that signed the index
};

// A problem's text, or a warning's that does not fail the check.
using CheckNote = std::function<void(const std::string&)>;

// Fetches the release at `baseUrl` into `scratch` (a folder of the caller's, which keeps
// at most one file per transfer running) and checks it as an application that trusts
// `installed` would: the roots published with it walked from there, as the updater walks
// them, then the index judged under the last root taken. Hands each problem, one sentence
// naming what it is about, to `problem`, and each warning (a root or an index that
// expires within 14 days) to `warning`. With `folder`, the release's own folder, a file
// there that the index does not list (one added after signing, say) is a problem too. An
// index that names its base URL must name `baseUrl`, as the updater requires of it,
// unless the release is checked in its folder (a file: URL the release is not published
// at).
// With `roots` kSkipped, the index is judged under `installed` itself and no root is
// fetched: for a release just signed with known keys, whose roots applications judge from
// what they trust, not from those keys.
enum class Roots { kWalked, kSkipped };
// With `skipped` kWarned, a file the index lists under a name applications skip (the
// updater's own, a Windows device's) is a warning, not a problem: for a release whose
// vendor is told so at signing.
enum class SkippedNames { kProblems, kWarned };
ReleaseCheck CheckRelease(const std::wstring& baseUrl, const update::UpdateRoot& installed,
                          const boost::filesystem::path& scratch, const CheckNote& problem,
                          const CheckNote& warning, const boost::filesystem::path& folder = {},
                          Roots roots = Roots::kWalked,
                          SkippedNames skipped = SkippedNames::kProblems);

// The root an application holding the file `trusted` trusts: a root (update_root), or a
// minisign public key (update_key.pub), which is root 0. False with the reason.
bool LoadTrustedRoot(const boost::filesystem::path& trusted, update::UpdateRoot& root,
                     std::string& problem);

}  // namespace vlto::manifest
