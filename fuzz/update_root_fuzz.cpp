// Arbitrary bytes as a root. The parser must turn away anything malformed without reading
// past the input, and a root it accepts keeps its bounds and writes back as the same text.

#include "update/update_root.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vlto::update::UpdateRoot root;
    std::string problem;
    if (!vlto::update::ParseUpdateRoot(text, root, problem)) return 0;
    if (root.keys.empty() || root.keys.size() > vlto::update::kMaxRootKeys ||
        root.releaseKeys.empty() || root.releaseKeys.size() > vlto::update::kMaxReleaseKeys ||
        root.threshold < 1 || root.threshold > root.keys.size() || root.releaseThreshold < 1 ||
        root.releaseThreshold > root.releaseKeys.size() || root.version == 0) {
        std::abort();
    }
    // There is one text for each root: what was accepted is exactly what the writer gives.
    if (vlto::update::UpdateRootText(root) != text) std::abort();
    return 0;
}
