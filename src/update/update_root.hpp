// A root: the keys an application trusts, kept as `update_root` in its directory and
// published as `update_roots/N` beside the release's index. The root keys, kept offline,
// sign the next root; the release keys sign indexes. UTF-8 text, each line ending in LF,
// in this order:
//
//     vlto-root 1
//     version N
//     expires YYYYMMDDhhmmss                    (optional, UTC)
//     threshold K                               (root keys needed to sign the next root)
//     key <base64 minisign public key>          (1 to 16 lines)
//     release-threshold K                       (release keys needed to sign an index)
//     release-key <base64 minisign public key>  (1 to 4 lines)
//     floor S                                   (the release record's floor once this
//                                                root no longer lists the key that signed
//                                                the installed release)
#pragma once

#include "update/minisign.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlto::update {

constexpr std::size_t kMaxRootBytes = 64 * 1024;
constexpr std::size_t kMaxRootKeys = 16;
constexpr std::size_t kMaxReleaseKeys = 4;

struct UpdateRoot {
    std::uint64_t version = 0;
    std::optional<std::uint64_t> expires;  // a UTC stamp (utc_time.hpp)
    std::size_t threshold = 1;
    std::vector<PublicKey> keys;
    std::size_t releaseThreshold = 1;
    std::vector<PublicKey> releaseKeys;
    std::uint64_t floor = 0;

    // Whether `key` (by id and key) is one of the release keys.
    bool ListsReleaseKey(const PublicKey& key) const;
};

// Parses a root's text; false, with the rule it breaks in `problem`, when it is not one.
// Each threshold must be met by the keys listed, and no key may be listed twice in one
// list (by its id or by its key).
bool ParseUpdateRoot(std::string_view text, UpdateRoot& root, std::string& problem);

// The text of a root, as ParseUpdateRoot reads it.
std::string UpdateRootText(const UpdateRoot& root);

// Root 0, what an application directory without `update_root` trusts: its one public key
// as the one root key and the one release key, both thresholds 1, floor 0.
UpdateRoot RootFromKey(const PublicKey& key);

}  // namespace vlto::update
