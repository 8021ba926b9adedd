// Arbitrary bytes as a minisign key file and as a signature file. The parsers must turn
// away anything malformed without reading past the input, and what they accept must have
// the shape the verifier relies on.

#include "update/minisign.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>
#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    vlto::update::PublicKey key;
    vlto::update::ParsePublicKey(text, key);

    vlto::update::Signature signature;
    if (vlto::update::ParseSignature(text, signature)) {
        // The trusted comment is one line of the file: it can hold no line end, and it is
        // never longer than the file it came from.
        if (signature.trustedComment.find_first_of("\r\n") != std::string::npos ||
            signature.trustedComment.size() >= size) {
            std::abort();
        }
    }

    // Several signatures end to end: each is four lines of the text, so there are never
    // more than a quarter of its lines.
    std::vector<vlto::update::Signature> signatures;
    if (vlto::update::ParseSignatures(text, signatures) &&
        (signatures.empty() || signatures.size() * 4 > static_cast<std::size_t>(
                                   std::count(text.begin(), text.end(), '\n') + 1))) {
        std::abort();
    }
    return 0;
}
