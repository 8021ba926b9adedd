/*
 * Finds the root an installation holds and moves it forward one version at a time through roots
 * downloaded from the base URL. LoadInstalledRoot gives the starting root, and WalkRoots fetches
 * each successor with its signatures into the staging folder, has JudgeNextRoot check it against
 * the root reached so far, and passes it to the caller's `keep` before building on it. InstallRoot
 * puts a root's text in place as the installed one. Each accepted root becomes the judge of the
 * next, so versions cannot be skipped or taken out of order.
 */
#include "update/root_chain.hpp"

#include "update/download_url.hpp"
#include "update/minisign.hpp"
#include "update/outcome.hpp"
#include "update/pass_files.hpp"
#include "update/release_fetch.hpp"
#include "update/wide_text.hpp"

#include <vector>

namespace vlto::update {
namespace fs = boost::filesystem;

namespace {

// A public key file is a few hundred bytes.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

std::string Counted(std::size_t signers, std::size_t needed, const std::string& whose) {
    return "signed by " + std::to_string(signers) + " of " + whose + "; " +
           std::to_string(needed) + " needed";
}

}  // namespace

// The key file is consulted only when nothing stands at the root's name. A root that is there but
// unreadable or malformed fails the load instead of falling back to the key, since the key would
// bring back the trust that later roots may have replaced.
bool LoadInstalledRoot(const fs::path& applicationDirectory, UpdateRoot& root,
                       std::string& problem) {
    const fs::path rootFile = applicationDirectory / kTrustedRootName;
    std::string text;
    if (StandsAt(rootFile)) {
        if (!ReadSmallFile(rootFile, text, kMaxRootBytes)) {
            problem = "update_root cannot be read (not a file, or larger than 64 KiB)";
            return false;
        }
        if (!ParseUpdateRoot(text, root, problem)) {
            problem = "update_root is not a root: " + problem;
            return false;
        }
        return true;
    }
    PublicKey key;
    if (!ReadSmallFile(applicationDirectory / kTrustedKeyName, text, kMaxKeyFileBytes) ||
        !ParsePublicKey(text, key)) {
        problem = "there is no update_root, and update_key.pub is missing or not a minisign public key";
        return false;
    }
    root = RootFromKey(key);
    return true;
}

// `next` is assigned only after every check has passed, so a refusal leaves the caller's value as
// it was and gives the reason in `problem`.
bool JudgeNextRoot(const UpdateRoot& current, std::string_view text, std::string_view signatures,
                   UpdateRoot& next, std::string& problem) {
    const std::uint64_t version = current.version + 1;
    UpdateRoot parsed;
    if (!ParseUpdateRoot(text, parsed, problem)) return false;
    // The number inside the text must match the step being taken: with version 4 current, a text
    // that says 6 is refused even if it is fully signed.
    if (parsed.version != version) {
        problem = "it says version " + std::to_string(parsed.version) + " where version " +
                  std::to_string(version) + " was fetched";
        return false;
    }
    std::vector<Signature> parsedSignatures;
    if (!ParseSignatures(signatures, parsedSignatures)) {
        problem = "its .minisig is not minisign signatures laid end to end";
        return false;
    }
    // The version is among the fields handed to both counts below, along with the name the root is
    // installed under, not the numbered name it was downloaded by.
    const std::vector<CommentField> fields = {{"file", kTrustedRootName},
                                              {"version", std::to_string(version)}};
    const std::size_t byCurrent =
        CountSigningKeys(text, parsedSignatures, current.keys, fields);
    if (byCurrent < current.threshold) {
        problem = Counted(byCurrent, current.threshold,
                          "root " + std::to_string(current.version) + "'s keys");
        return false;
    }
    // The new root must also meet its own threshold, which shows that its keys are in use before
    // trust passes to them. If the current root lists A and B, the new one B and C, and both need
    // 2, then signatures by A, B and C are required: A and B for the first count, B and C for this
    // one.
    const std::size_t byOwn = CountSigningKeys(text, parsedSignatures, parsed.keys, fields);
    if (byOwn < parsed.threshold) {
        problem = Counted(byOwn, parsed.threshold, "its own keys");
        return false;
    }
    next = std::move(parsed);
    return true;
}

// Roots accepted before a stop are kept: `walk.root` is the last one that passed, or `start` if
// none did. Reaching kMaxRootsPerWalk ends the loop without a stop reason, and a later walk can go
// on from the root reached.
RootWalk WalkRoots(const fs::path& staging, const std::wstring& baseUrl, UpdateRoot start,
                   const RootKeeper& keep, const std::function<void(const UpdateRoot&)>& taken) {
    RootWalk walk;
    walk.root = std::move(start);
    const fs::path folder = staging / kRootsDirectoryName;
    if (const platform::Status made = EnsureDirectory(folder)) {
        walk.stoppedAt = walk.root.version + 1;
        walk.stopReason = "the staging folder for roots cannot be made";
        walk.status = made;
        return walk;
    }
    while (walk.accepted < kMaxRootsPerWalk) {
        const std::uint64_t version = walk.root.version + 1;
        if (version == 0) break;  // no root can follow version 2^64-1
        const std::string name = std::to_string(version);
        const std::wstring entry = WideFromUtf8(std::string(kRootsDirectoryName) + "/" + name);
        const fs::path rootFile = folder / name;
        const fs::path signatureFile = folder / (name + ".minisig");
        // Best effort: the download makes its file new in any case, removing what stands
        // at the name first.
        for (const fs::path* file : {&rootFile, &signatureFile}) {
            if (StandsAt(*file)) IgnoreOutcome(platform::Remove(*file));
        }
        // Only records the stop, so each use must be followed by a break. The status stays 0 where
        // no system call failed, as when a root is judged unfit; the reason is then the only sign
        // of the stop.
        const auto stop = [&](const std::string& reason, platform::Status status = 0) {
            walk.stoppedAt = version;
            walk.stopReason = reason;
            walk.status = status;
        };
        // What the engine knew of a failure says more than its code: the certificate it
        // refused, or the answer the server gave.
        platform::DownloadFailure failure;
        // Reads `failure` by reference when called, so it reports the download that has just
        // failed. The certificate and HTTP cases leave the status at 0 because their text already
        // says what happened.
        const auto stopUndownloaded = [&](const std::string& what, platform::Status status) {
            if (failure.certificate) {
                stop(what + " cannot be downloaded: the server's TLS certificate is refused: " +
                     failure.reason);
            } else if (failure.httpStatus != 0) {
                stop(what + " cannot be downloaded: the server answered HTTP " +
                     std::to_string(failure.httpStatus) + " for " + failure.url);
            } else {
                stop(what + " cannot be downloaded (unreachable, or larger than 64 KiB)", status);
            }
        };
        const platform::Status fetched =
            platform::Download(DownloadUrl(baseUrl, entry), rootFile, kMaxRootBytes,
                               platform::TransferBounds().indexWallTime, &failure);
        // A missing root is where the chain ends, as far as this server knows.
        if (platform::IsNotFound(fetched)) break;
        if (fetched != 0) {
            stopUndownloaded("it", fetched);
            break;
        }
        if (const platform::Status signatures = platform::Download(
                DownloadUrl(baseUrl, entry + L".minisig"), signatureFile, kMaxRootSignatureBytes,
                platform::TransferBounds().indexWallTime, &failure)) {
            if (platform::IsNotFound(signatures)) {
                stop("its .minisig is missing", signatures);
            } else {
                stopUndownloaded("its .minisig", signatures);
            }
            break;
        }
        std::string text;
        std::string signatureText;
        if (!ReadSmallFile(rootFile, text, kMaxRootBytes) ||
            !ReadSmallFile(signatureFile, signatureText, kMaxRootSignatureBytes)) {
            stop("the downloaded root cannot be read back");
            break;
        }
        UpdateRoot next;
        std::string problem;
        if (!JudgeNextRoot(walk.root, text, signatureText, next, problem)) {
            stop(problem);
            break;
        }
        // Keeping comes before `walk.root` advances, so a root that could not be stored is neither
        // counted nor used to judge the next. `keep` gets the text as downloaded, the same bytes
        // the signatures were checked over.
        if (keep) {
            if (const platform::Status kept = keep(next, text)) {
                walk.keepFailure = kept;
                stop("it cannot be kept as update_root", kept);
                break;
            }
        }
        walk.root = std::move(next);
        ++walk.accepted;
        if (taken) taken(walk.root);
    }
    return walk;
}

// The directory is flushed after the replacement so that the new name itself survives a power cut.
// An error from that flush can therefore come back when the new text is already in place.
platform::Status InstallRoot(const fs::path& applicationDirectory, const std::string& text) {
    if (const platform::Status written =
            ReplaceWithNewContent(applicationDirectory / kTrustedRootName, text)) {
        return written;
    }
    return platform::FlushDirectory(applicationDirectory);
}

// The expiry second itself still counts as valid: with `expires` at 1000, a `now` of 1000 gives
// false and 1001 gives true. A root without an expiry never expires.
bool RootExpired(const UpdateRoot& root, std::uint64_t now) {
    return root.expires && now > *root.expires;
}

}  // namespace vlto::update
