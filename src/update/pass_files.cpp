#include "update/pass_files.hpp"

#include <boost/filesystem/operations.hpp>

#include <string>

namespace vlto::update {
namespace fs = boost::filesystem;

namespace {

const char kTemporarySuffix[] = "up";
// More taken names than this beside one file is no accident; the entry is refused.
constexpr int kMaxTemporaryAlternatives = 100;

}  // namespace

bool IsFreeName(const fs::path& file) {
    boost::system::error_code code;
    return fs::symlink_status(file, code).type() == fs::file_not_found;
}

bool Exists(const fs::path& file, platform::Status& error) {
    boost::system::error_code code;
    const fs::file_status status = fs::status(file, code);
    error = 0;
    if (status.type() == fs::file_not_found) return false;
    if (code) {
        error = code.value();
        return false;
    }
    return status.type() != fs::status_error;
}

platform::Status EnsureDirectory(const fs::path& directory) {
    if (directory.empty()) return 0;
    platform::Status error = 0;
    if (Exists(directory, error) || error != 0) return error;
    boost::system::error_code code;
    fs::create_directories(directory, code);
    return code.value();
}

bool HoldsIndexedContent(const fs::path& file, const IndexedFile& indexed) {
    boost::system::error_code code;
    if (!fs::is_regular_file(fs::symlink_status(file, code))) return false;
    const std::uintmax_t size = fs::file_size(file, code);
    if (code || size != indexed.length) return false;
    Sha256Digest digest{};
    std::uint64_t length = 0;
    if (Sha256OfFile(file, digest, length) != 0) return false;
    return length == indexed.length && digest == indexed.sha256;
}

bool ParentStaysInside(const fs::path& root, const fs::path& file) {
    boost::system::error_code code;
    const fs::path resolvedRoot = fs::weakly_canonical(fs::absolute(root), code);
    if (code) return false;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(file).parent_path(), code);
    if (code) return false;
    auto element = resolved.begin();
    for (const fs::path& part : resolvedRoot) {
        if (element == resolved.end() || *element != part) return false;
        ++element;
    }
    return true;
}

bool ContainmentCheck::ParentStaysInside(const fs::path& file) {
    const fs::path directory = file.parent_path();
    const auto known = judged_.find(directory);
    if (known != judged_.end()) return known->second;
    const bool inside = update::ParentStaysInside(root_, file);
    judged_.emplace(directory, inside);
    return inside;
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

fs::path TemporaryName(const fs::path& installed, int alternative) {
    // Built on the wide path itself, so it matches the installed name whatever characters
    // that holds.
    fs::path temporary = installed;
    temporary += kTemporarySuffix;
    if (alternative > 0) temporary += "~" + std::to_string(alternative);
    return temporary;
}

bool ChooseTemporaryName(const fs::path& installed, int& alternative) {
    for (alternative = 0; alternative <= kMaxTemporaryAlternatives; ++alternative) {
        if (IsFreeName(TemporaryName(installed, alternative))) return true;
    }
    return false;
}

void IndexedContentCheck::Add(const char* data, std::size_t size) {
    digest_.Add(data, size);
    length_ += size;
}

bool IndexedContentCheck::Passed() {
    return length_ == indexed_.length && digest_.Finish() == indexed_.sha256;
}

}  // namespace vlto::update
