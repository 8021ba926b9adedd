// The checks the update pass makes on the files and directories it reads and writes.
#pragma once

#include "platform/platform.hpp"
#include "update/release_index.hpp"
#include "update/sha256.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <unordered_set>

namespace vlto::update {

// Whether `file` exists, in the sense that its status is neither an error nor not-found.
// A status query that fails for another reason (an access error, say) reports its code
// through `error`.
bool Exists(const boost::filesystem::path& file, platform::Status& error);

// Whether nothing at all, not even a dangling link, stands at `file`.
bool IsFreeName(const boost::filesystem::path& file);
// Whether anything, a dangling link included, stands at `file`.
bool StandsAt(const boost::filesystem::path& file);

// Whether `file` itself (not a link's target) is a regular file of `length` bytes.
bool HasLength(const boost::filesystem::path& file, std::uint64_t length);

// Creates `directory` with every missing ancestor. Anything standing at its name, a file
// included, counts as existing: a copy into it then fails on its own.
[[nodiscard]] platform::Status EnsureDirectory(const boost::filesystem::path& directory);

// EnsureDirectory for the files of one phase, which share their directories: a directory
// ensured once is not looked up again, whatever order the files come in (small files are
// copied in the order their transfers end). Should it go meanwhile, the file written into
// it fails on its own.
class EnsuredDirectories {
public:
    [[nodiscard]] platform::Status Ensure(const boost::filesystem::path& directory);

private:
    // Enough for the directories of any application; past it, the set starts again.
    static constexpr std::size_t kMaxKept = 4096;
    std::unordered_set<platform::NativeString> ensured_;
};

// IsFreeName for the names a phase chooses beside the files of one directory after
// another: each directory is listed once, when the first name in it is asked about, and
// its names are looked up in that list, so that a free name costs no failing status
// query. The list is the directory at that moment, as a query is the name at its moment;
// the file later made at a chosen name is made new either way. A directory that cannot be
// listed, or holds more names than are worth keeping, is asked name by name.
class FreeNames {
public:
    bool IsFree(const boost::filesystem::path& file);

private:
    static constexpr std::size_t kMaxListed = 20000;
    boost::filesystem::path::string_type directory_;
    bool listed_ = false;
    std::unordered_set<platform::NativeString> names_;
};

// Whether `file` is a regular file with exactly the length and digest of `indexed`. The
// length is compared first, so that only a file of the right size is read.
bool HoldsIndexedContent(const boost::filesystem::path& file, const IndexedFile& indexed);

// HoldsIndexedContent for a file an earlier pass left: it also holds only when the file is
// the updater's own (a regular file, not a link, owned by this process's user and
// writable by nobody else: FileIdentity::own), the same file judged before and after it
// is read, so that what another user put there is never taken for it.
bool HoldsOwnIndexedContent(const boost::filesystem::path& file, const IndexedFile& indexed);

// Whether the directory that holds `file`, with every symbolic link (or junction) on its
// way resolved, lies within `root`, which is itself resolved. A directory that does not
// exist yet is judged by the part of its path that does.
bool ParentStaysInside(const boost::filesystem::path& root, const boost::filesystem::path& file);

// ParentStaysInside for the files of one phase (a plan, a recovery). Files mostly share
// their directories with the files just before, so the last few directories judged
// inside are not judged again by the same check. What it judges lets a phase refuse a
// file early: a directory swapped for a link later is met by the write itself
// (platform::ConfineWritesTo), which fails.
class ContainmentCheck {
public:
    explicit ContainmentCheck(boost::filesystem::path root) : root_(std::move(root)) {}
    bool ParentStaysInside(const boost::filesystem::path& file);

private:
    static constexpr std::size_t kRemembered = 4;
    boost::filesystem::path root_;
    boost::filesystem::path::string_type inside_[kRemembered];
    std::size_t next_ = 0;
};

// Removes the staging directory and everything in it, following no link: a link at its
// name is left, and a link inside it goes as a name. What cannot be removed stays.
[[nodiscard]] platform::Status RemoveStagingDirectory(const boost::filesystem::path& staging);

// Whether two files hold the same bytes; false when either cannot be read.
bool SameContent(const boost::filesystem::path& first, const boost::filesystem::path& second);

// Passes when the bytes fed to it have the length and digest of an index line.
class IndexedContentCheck final : public platform::ContentCheck {
public:
    explicit IndexedContentCheck(const IndexedFile& indexed) : indexed_(indexed) {}
    void Add(const char* data, std::size_t size) override;
    bool Passed() override;
    // Whether the bytes were judged and are the index's: false for a copy that never came
    // to its judgement.
    bool genuine() const { return genuine_; }

private:
    const IndexedFile& indexed_;
    bool genuine_ = false;
    Sha256 digest_;
    std::uint64_t length_ = 0;
};

// Puts `content` at `file` in one step: written to `file` with ".new" added (a new file,
// whatever stood there), flushed and renamed over `file`, so that `file` always holds
// either its old or its new content. The ".new" file is removed when a step fails.
// Making the rename durable is the caller's (FlushDirectory).
[[nodiscard]] platform::Status ReplaceWithNewContent(const boost::filesystem::path& file, const std::string& content);

}  // namespace vlto::update
