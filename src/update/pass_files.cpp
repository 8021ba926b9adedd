#include "update/pass_files.hpp"

#include "update/outcome.hpp"
#include "update/own_names.hpp"

#include <string>
#include <vector>

namespace vlto::update {
namespace fs = boost::filesystem;

bool IsFreeName(const fs::path& file) {
    platform::FileStatus status;
    return platform::QueryFile(file, platform::Links::kNotFollowed, status) == 0 &&
           status.type == platform::FileType::kNone;
}

bool Exists(const fs::path& file, platform::Status& error) {
    platform::FileStatus status;
    error = platform::QueryFile(file, platform::Links::kFollowed, status);
    return error == 0 && status.type != platform::FileType::kNone;
}

bool StandsAt(const fs::path& file) {
    platform::FileStatus status;
    return platform::QueryFile(file, platform::Links::kNotFollowed, status) == 0 &&
           status.type != platform::FileType::kNone;
}

platform::Status EnsureDirectory(const fs::path& directory) {
    if (directory.empty()) return 0;
    platform::Status error = 0;
    if (Exists(directory, error) || error != 0) return error;
    return platform::MakeDirectories(directory);
}

platform::Status EnsuredDirectories::Ensure(const fs::path& directory) {
    if (ensured_.count(directory.native()) != 0) return 0;
    const platform::Status made = EnsureDirectory(directory);
    if (made != 0) return made;
    if (ensured_.size() >= kMaxKept) ensured_.clear();
    ensured_.insert(directory.native());
    return 0;
}

bool FreeNames::IsFree(const fs::path& file) {
    const fs::path parent = file.parent_path();
    if (!listed_ || parent.native() != directory_) {
        directory_ = parent.native();
        names_.clear();
        std::vector<platform::NativeString> listed;
        const platform::Status status = platform::ListDirectory(parent, listed);
        // A directory not made yet holds no name; one that cannot be read is asked name
        // by name.
        listed_ = (status == 0 && listed.size() <= kMaxListed) || platform::IsNotFound(status);
        if (listed_)
            for (const platform::NativeString& name : listed) names_.insert(platform::NameKey(name));
    }
    if (!listed_) return IsFreeName(file);
    // Names are matched as the system matches them: `README.TXTUP` takes `readme.txtup`
    // on Windows.
    if (names_.count(platform::NameKey(file.filename().native())) != 0) return false;
    // A name with a "~" may be the short name the system gave another file, which no
    // listing shows: the system itself is asked.
    // A copy: filename() is a temporary, and a reference to its string would dangle.
    const platform::NativeString name = file.filename().native();
    if (name.find(static_cast<platform::NativeString::value_type>('~')) != platform::NativeString::npos)
        return IsFreeName(file);
    return true;
}

bool HasLength(const fs::path& file, std::uint64_t length) {
    platform::FileStatus status;
    return platform::QueryFile(file, platform::Links::kNotFollowed, status) == 0 &&
           status.type == platform::FileType::kRegular && status.size == length;
}

bool HoldsIndexedContent(const fs::path& file, const IndexedFile& indexed) {
    if (!HasLength(file, indexed.length)) return false;
    Sha256Digest digest{};
    std::uint64_t length = 0;
    if (Sha256OfFile(file, digest, length) != 0) return false;
    return length == indexed.length && digest == indexed.sha256;
}

bool HoldsOwnIndexedContent(const fs::path& file, const IndexedFile& indexed) {
    platform::FileIdentity before;
    if (platform::IdentifyFile(file, before) != 0 || !before.own) return false;
    platform::InputFile input;
    std::uint64_t size = 0;
    if (input.Open(file) != 0 || input.Size(size) != 0 || size != indexed.length) return false;
    Sha256 digest;
    std::uint64_t length = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        std::size_t received = 0;
        if (input.Read(buffer.data(), buffer.size(), received) != 0) return false;
        if (received == 0) break;
        digest.Add(buffer.data(), received);
        length += received;
        if (length > indexed.length) return false;
    }
    // The file read is the one judged before and after: nothing was put at the name
    // between the judgement and the read.
    platform::FileIdentity after;
    if (platform::IdentifyFile(file, after) != 0 || !after.own || !SameFile(before, after))
        return false;
    return length == indexed.length && digest.Finish() == indexed.sha256;
}

bool ParentStaysInside(const fs::path& root, const fs::path& file) {
    bool inside = false;
    return platform::StaysInside(root, file.parent_path(), inside) == 0 && inside;
}

bool ContainmentCheck::ParentStaysInside(const fs::path& file) {
    const fs::path::string_type directory = file.parent_path().native();
    for (const fs::path::string_type& judged : inside_)
        if (!judged.empty() && judged == directory) return true;
    if (!update::ParentStaysInside(root_, file)) return false;
    inside_[next_] = directory;
    next_ = (next_ + 1) % kRemembered;
    return true;
}

platform::Status RemoveStagingDirectory(const fs::path& staging) {
    return platform::RemoveTree(staging);
}

bool SameContent(const fs::path& first, const fs::path& second) {
    platform::InputFile a;
    platform::InputFile b;
    if (a.Open(first) != 0 || b.Open(second) != 0) return false;
    char left[16 * 1024];
    char right[sizeof left];
    for (;;) {
        std::size_t got = 0;
        if (a.Read(left, sizeof left, got) != 0) return false;
        // The second file is read to the same amount, in as many reads as it takes.
        std::size_t matched = 0;
        while (matched < got) {
            std::size_t more = 0;
            if (b.Read(right + matched, got - matched, more) != 0 || more == 0) return false;
            matched += more;
        }
        if (std::string_view(left, got) != std::string_view(right, got)) return false;
        if (got == 0) {
            std::size_t rest = 0;
            return b.Read(right, 1, rest) == 0 && rest == 0;
        }
    }
}

void IndexedContentCheck::Add(const char* data, std::size_t size) {
    digest_.Add(data, size);
    length_ += size;
}

bool IndexedContentCheck::Passed() {
    genuine_ = length_ == indexed_.length && digest_.Finish() == indexed_.sha256;
    return genuine_;
}

platform::Status ReplaceWithNewContent(const fs::path& file, const std::string& content) {
    fs::path temporary = file;
    temporary += kNewContentSuffix;
    platform::Status status = platform::WriteNewFile(temporary, content);
    if (status == 0) status = platform::Replace(temporary, file);
    // Best effort: the failure that ended the write is the result either way.
    if (status != 0 && StandsAt(temporary)) IgnoreOutcome(platform::Remove(temporary));
    return status;
}

}  // namespace vlto::update
