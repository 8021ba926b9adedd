// A release rolled out to a share of the installs. An index's `rollout BP` line takes
// the installs whose bucket is below BP (basis points, 0 to 10000; no line: every
// install). An install's bucket is
//
//     first 8 bytes, big-endian, of SHA-256("vlto-rollout" NUL ID NUL DIGEST) mod 10000
//
// where ID is the install's id as `update_install_id` holds it (32 lowercase hex digits)
// and DIGEST the index's files digest (ReleaseIndex::filesDigest) as 64 lowercase hex
// digits. The digest leaves the header lines out, so the same files re-signed with a
// higher sequence and a higher BP keep every install that was in; a release of other
// files draws every install anew; `rollout 0` takes none.
//
// `update_install_id` is made once, from the system's random source, the first time an
// index with a share below the whole is judged, and kept: 32 lowercase hex digits and an
// LF. It counts only when it is the updater's own and holds exactly that; anything else
// at the name (another user's file, one others may write, a link, a damaged one) is
// replaced by a new id, so that nobody else picks the bucket the install draws.
#pragma once

#include "update/outcome.hpp"
#include "update/release_index.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vlto::update {

constexpr std::uint32_t kRolloutBuckets = 10000;

// The bucket, 0 to 9999, of the install `installId` for a release of `filesDigest`.
std::uint32_t RolloutBucket(std::string_view installId, const Sha256Digest& filesDigest);

// Whether `text` is an install id: 32 lowercase hex digits.
bool IsInstallId(std::string_view text);

// The install's id, read from `update_install_id`, or made and kept there.
Outcome ReadOrMakeInstallId(const boost::filesystem::path& applicationDirectory,
                            std::string& installId);

// Whether this install takes the release of `index` now: success, kDeferred (step
// `rollout`) with the share and the bucket in its detail, or kInstallIdUnkept.
Outcome JudgeRollout(const boost::filesystem::path& applicationDirectory,
                     const ReleaseIndex& index);

}  // namespace vlto::update
