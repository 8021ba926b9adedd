// The chain of roots: the application directory's installed root (`update_root`, or root 0
// made from `update_key.pub`), and the walk that follows the roots published beside the
// release's index, `update_roots/N` and `update_roots/N.minisig`, one version at a time.
// Root N+1 is taken only when it says `version N+1` and is signed by at least the
// threshold of root N's keys and at least its own threshold of its own keys, so that a
// new root needs the old keys' consent and the new keys' possession. The updater and the
// vendor's check share it.
#pragma once

#include "platform/platform.hpp"
#include "update/own_names.hpp"
#include "update/update_root.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vlto::update {

// The most roots one walk takes; the next pass goes on from the last.
constexpr std::size_t kMaxRootsPerWalk = 64;
// The most bytes fetched of a root's signatures: as many as of the index's.
constexpr std::uint64_t kMaxRootSignatureBytes = 64 * 1024;

// The root `applicationDirectory` trusts: its `update_root`, or, when nothing stands at
// that name, root 0 from `update_key.pub`. False, and why in `problem`, when the one it
// has cannot be read or is not a root (or a key): no release can be judged then.
bool LoadInstalledRoot(const boost::filesystem::path& applicationDirectory, UpdateRoot& root,
                       std::string& problem);

// Whether `text`, with the signatures `signatures` (minisign files end to end), is the
// root that follows `current`; `next` is it when it is. Each signature counts only with
// the trusted comment fields `file:update_root` and `version:N`.
bool JudgeNextRoot(const UpdateRoot& current, std::string_view text, std::string_view signatures,
                   UpdateRoot& next, std::string& problem);

// Where a walk ended.
struct RootWalk {
    UpdateRoot root;            // the last root taken: the one the index is judged under
    std::size_t accepted = 0;   // roots taken in this walk
    // The root that ended the walk without being taken, when one did, and why: it was
    // refused, or it could not be fetched (other than by not being there).
    std::optional<std::uint64_t> stoppedAt;
    std::string stopReason;
    platform::Status status = 0;  // the system's code of a fetch that failed
    // The system's code when a root that was taken could not be kept: then the walk
    // failed, and nothing may be judged under a root it was meant to leave.
    platform::Status keepFailure = 0;
};

// Keeps a root that was taken, before the next is fetched: its text. 0 or the system code.
using RootKeeper = std::function<platform::Status(const UpdateRoot& root, const std::string& text)>;

// Fetches update_roots/N+1, N+2, … from `baseUrl` into `staging` (N the version of
// `start`) until one is missing, one is refused, or kMaxRootsPerWalk are taken. Each
// download is bounded as the index's signature is (64 KiB, the index's wall time).
// `taken`, when given, hears of each root taken, once it is kept.
RootWalk WalkRoots(const boost::filesystem::path& staging, const std::wstring& baseUrl,
                   UpdateRoot start, const RootKeeper& keep,
                   const std::function<void(const UpdateRoot&)>& taken = {});

// Keeps `text` as the installed root: written to update_root.new, flushed, renamed over
// update_root, and the directory flushed, so that a crash leaves the old root or the new.
[[nodiscard]] platform::Status InstallRoot(const boost::filesystem::path& applicationDirectory,
                             const std::string& text);

// Whether `root` has expired at `now` (a UTC stamp).
bool RootExpired(const UpdateRoot& root, std::uint64_t now);

}  // namespace vlto::update
