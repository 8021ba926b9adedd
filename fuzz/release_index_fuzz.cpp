// Arbitrary bytes as a release index. An index that parses must list exactly its file
// lines, each found under its own path with the length and digest written on its line.

#include "update/release_index.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vlto::update::ReleaseIndex index;
    if (!index.Parse(text)) {
        if (index.size() != 0 || index.sequence() != 0) std::abort();
        return 0;
    }
    if (text.size() > vlto::update::kMaxReleaseIndexBytes || text.back() != '\n') std::abort();

    // Past the two header lines, every line is LENGTH SP DIGEST SP PATH.
    std::size_t start = text.find('\n', text.find('\n') + 1) + 1;
    std::size_t lines = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        const std::size_t lengthEnd = line.find(' ');
        const std::string_view path = line.substr(lengthEnd + 1 + 64 + 1);
        const vlto::update::IndexedFile* listed = index.Find(path);
        if (listed == nullptr) std::abort();
        std::uint64_t length = 0;
        vlto::update::Sha256Digest digest{};
        if (!vlto::update::ParseIndexNumber(line.substr(0, lengthEnd), length) ||
            listed->length != length ||
            !vlto::update::ParseHexDigest(line.substr(lengthEnd + 1, 64), digest) ||
            listed->sha256 != digest || !vlto::update::IsIndexablePath(path)) {
            std::abort();
        }
        // A path just beside a listed one is found only when it is listed itself.
        const std::string_view shorter = path.substr(0, path.size() - 1);
        if (const vlto::update::IndexedFile* other = index.Find(shorter)) {
            if (other == listed) std::abort();
        }
        ++lines;
        start = end + 1;
    }
    if (lines == 0 || lines != index.size()) std::abort();
    return 0;
}
