#include "update/rollout.hpp"

#include "update/own_names.hpp"
#include "update/pass_files.hpp"
#include "update/sha256.hpp"

#include <array>

namespace vlto::update {
namespace fs = boost::filesystem;

namespace {

constexpr std::size_t kInstallIdBytes = 16;
// The id and its LF; anything larger is no id of the updater's.
constexpr std::size_t kMaxInstallIdFileBytes = 64;
constexpr std::string_view kBucketDomain("vlto-rollout\0", 13);

std::string HexOf(const std::uint8_t* bytes, std::size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace

bool IsInstallId(std::string_view text) {
    return text.size() == 2 * kInstallIdBytes &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::uint32_t RolloutBucket(std::string_view installId, const Sha256Digest& filesDigest) {
    Sha256 hash;
    hash.Add(kBucketDomain.data(), kBucketDomain.size());
    hash.Add(installId.data(), installId.size());
    const char separator = '\0';
    hash.Add(&separator, 1);
    const std::string digest = HexDigest(filesDigest);
    hash.Add(digest.data(), digest.size());
    const Sha256Digest drawn = hash.Finish();
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | drawn[i];
    return static_cast<std::uint32_t>(value % kRolloutBuckets);
}

Outcome ReadOrMakeInstallId(const fs::path& app, std::string& installId) {
    const fs::path file = app / kInstallIdName;
    std::string text;
    platform::FileIdentity identity;
    const platform::Status read = platform::ReadOwnFile(file, kMaxInstallIdFileBytes, text, identity);
    if (read == 0 && identity.own && !text.empty() && text.back() == '\n') {
        text.pop_back();
        if (IsInstallId(text)) {
            installId = text;
            return Succeeded();
        }
    }
    // Nothing there, or nothing that counts: a new id of the updater's own replaces it. What
    // stood there goes first, since a file put in its place takes on its permission bits
    // (those of a link's target too), and an id that others may write would never count
    // and be drawn anew on every pass. A name that cannot even be read is one the new id
    // cannot be put at either, which the write then says: best effort.
    if (read != platform::kNothingThere) IgnoreOutcome(platform::Remove(file));
    std::array<std::uint8_t, kInstallIdBytes> random{};
    if (const platform::Status drawn = platform::ReadRandom(random.data(), random.size()))
        return Refused(Refusal::kInstallIdUnkept, Step::kRollout, file, drawn);
    const std::string made = HexOf(random.data(), random.size());
    if (const platform::Status written = ReplaceWithNewContent(file, made + "\n"))
        return Refused(Refusal::kInstallIdUnkept, Step::kRollout, file, written);
    // An id lost to a power cut would draw the install anew: kept before it is used.
    if (const platform::Status flushed = platform::FlushDirectory(app))
        return Refused(Refusal::kInstallIdUnkept, Step::kRollout, file, flushed);
    installId = made;
    return Succeeded();
}

Outcome JudgeRollout(const fs::path& app, const ReleaseIndex& index) {
    const std::uint32_t share = index.header().rolloutBasisPoints;
    if (share >= kRolloutBuckets) return Succeeded();
    std::string installId;
    if (Outcome made = ReadOrMakeInstallId(app, installId); made.failed()) return made;
    const std::uint32_t bucket = RolloutBucket(installId, index.filesDigest());
    if (bucket < share) return Succeeded();
    Outcome deferred = Refused(Refusal::kDeferred, Step::kRollout, app / "update_index");
    deferred.detail = "rollout " + std::to_string(share) + " of " +
                      std::to_string(kRolloutBuckets) + " basis points, bucket " +
                      std::to_string(bucket);
    return deferred;
}

}  // namespace vlto::update
