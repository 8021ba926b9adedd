// Arbitrary bytes as a release index. An index that parses must list exactly its file
// lines, each found under its own path with the length and digest written on its line,
// and give each file exactly the form lines that follow it, in their order, and mark as
// executable exactly the files whose line an `executable` line follows; a rollout's files
// digest covers the file lines and nothing before them.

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

    // Past the format and sequence lines and, in version 3, the header lines (which begin
    // with no digit), every line is LENGTH SP DIGEST SP PATH, or a form line.
    std::size_t start = text.find('\n', text.find('\n') + 1) + 1;
    if (index.version() < 3 && !index.header().base.empty()) std::abort();
    bool baseLine = false;
    while (index.version() == 3 && !(text[start] >= '0' && text[start] <= '9')) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        if (line.substr(0, 5) == "base ") {
            if (baseLine || index.header().base != line.substr(5)) std::abort();
            baseLine = true;
        }
        start = end + 1;
    }
    if (!baseLine && !index.header().base.empty()) std::abort();
    // A rollout draws by the digest of the text from the first file line on, and only an
    // index with the line has one.
    if (index.header().rollout.empty()) {
        if (index.filesDigest() != vlto::update::Sha256Digest{}) std::abort();
    } else if (index.filesDigest() != vlto::update::Sha256Of(text.substr(start)) ||
               index.header().rolloutBasisPoints > vlto::update::kWholeRollout) {
        std::abort();
    }
    if (!index.header().channel.empty() && !vlto::update::IsChannelName(index.header().channel))
        std::abort();
    std::size_t lines = 0;
    std::size_t forms = 0;
    std::size_t formsOfFile = 0;
    bool marked = false;
    const auto formsEnd = [&]() {
        if (lines == 0) return;
        if (index.ExecutableAt(lines - 1) != marked) std::abort();
        std::size_t first = 0;
        std::size_t count = 0;
        index.FormsOf(lines - 1, first, count);
        if (count != formsOfFile || (count != 0 && first != forms - count)) std::abort();
    };
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        if (line == "executable") {
            if (index.version() < 3 || lines == 0 || formsOfFile != 0 || marked) std::abort();
            marked = true;
            start = end + 1;
            continue;
        }
        if (line.substr(0, 5) == "zstd " || line.substr(0, 6) == "patch ") {
            if (index.version() < 2 || lines == 0) std::abort();
            const std::string_view fields = line.substr(line[0] == 'z' ? 5 : 6 + 64 + 1);
            const std::string_view path = fields.substr(fields.find(' ') + 1 + 64 + 1);
            if (index.FormPathAt(forms) != path || !vlto::update::IsIndexablePath(path))
                std::abort();
            ++forms;
            ++formsOfFile;
            start = end + 1;
            continue;
        }
        formsEnd();
        formsOfFile = 0;
        marked = false;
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
    formsEnd();
    if (lines == 0 || lines != index.size()) std::abort();
    return 0;
}
