// Fetching a release's index as the update pass trusts it: the index and its signature
// downloaded from the base URL into a staging folder, each within its byte bound, the
// signature checked against the trusted key over the very bytes then parsed, and the
// sequence number judged. The updater and the vendor's check of a release share it, so
// that a release the check passes is one the updater accepts.
#pragma once

#include "platform/platform.hpp"
#include "update/outcome.hpp"
#include "update/release_index.hpp"
#include "update/update_root.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vlto::update {

// The names of the index and its signature, at the base URL and in the staging folder.
extern const wchar_t kReleaseIndexName[];
extern const wchar_t kReleaseIndexSignatureName[];

// The most bytes fetched of each: the index's own bound (kMaxReleaseIndexBytes, 16 MiB),
// and 64 KiB for a minisign signature, which is a few hundred bytes.
constexpr std::uint64_t kMaxIndexBytes = kMaxReleaseIndexBytes;
constexpr std::uint64_t kMaxSignatureBytes = 64 * 1024;

// What a fetch came to. Each step runs only when the one before it succeeded; where one
// failed, `outcome` says which and why, at Step::kIndex (Step::kDirectory for the staging
// folder), with its path and, where the code alone does not say it, its detail: the HTTP
// status and URL of a refused answer, the engine's reason for a refused certificate, the
// ids of the keys that signed and of those trusted, the line of a malformed index and
// what was expected there, the rule a base URL breaks.
struct IndexFetch {
    Outcome outcome = Refused(Refusal::kBaseUrlRefused, Step::kIndex, {});
    std::unique_ptr<ReleaseIndex> index;  // only when fetched
    // The index's number, once its text has parsed (so also for an older release and the
    // binding's refusals).
    std::uint64_t sequence = 0;
    // The release keys of the root that signed the index, once its signatures are read.
    std::vector<PublicKey> signers;
    // The base URL the index names, once its text has parsed.
    std::string base;
    // Its `valid` times, once its text has parsed; 0 when it has none.
    std::uint64_t validFrom = 0;
    std::uint64_t validUntil = 0;

    bool fetched() const { return !outcome.failed(); }
};

// Whether an index with this sequence number may be installed; empty: any.
using SequenceCheck = std::function<bool(std::uint64_t sequence)>;

// The release an index must belong to.
struct IndexBinding {
    // The base URL the release was promised at (the manifest's); an index that names its
    // base URL must name this one, compared in the form a request carries both
    // (DownloadUrl's). Empty: not checked.
    std::wstring base;
    // An index that names no base URL is refused: one that named it was installed.
    bool baseRequired = false;
    // The time now (a UTC stamp), which an index's `valid` times must hold; 0: not judged.
    std::uint64_t now = 0;
    // An index without a `valid` line is refused: one with it was installed.
    bool validRequired = false;
};

// Whether `index` is bound to `base` (IndexBinding::base): the index names no base URL,
// or names `base` in its request form.
bool NamesBase(const ReleaseIndex& index, const std::wstring& base);

// Fetches the index of the release at `baseUrl` into `staging` (created when missing) as
// kReleaseIndexName and kReleaseIndexSignatureName, and checks it under `trusted`: its
// signature file (one or more minisign signatures end to end) must hold signatures by at
// least the root's release-threshold of its distinct release keys, each with the trusted
// comment field `file:update_index`. With `verifiedText`, the text that was verified and
// parsed is left there. The binding is judged before the sequence: an index of another
// release says nothing of this one's number.
[[nodiscard]] IndexFetch FetchReleaseIndex(const boost::filesystem::path& staging, const std::wstring& baseUrl,
                             const UpdateRoot& trusted, const SequenceCheck& acceptSequence,
                             std::string* verifiedText = nullptr,
                             const IndexBinding& binding = {});

}  // namespace vlto::update
