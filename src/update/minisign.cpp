#include "update/minisign.hpp"

#include "platform/platform.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vlto::update {

namespace {

// Key and signature files are a few hundred bytes; anything far larger is not one of
// them, and is turned away before more than this much of it is read.
constexpr std::size_t kMaxTextFileSize = 64 * 1024;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyIdSize = 8;

bool SodiumReady() {
    // sodium_init is safe to call more than once, but once is enough; it picks the fastest
    // implementations and sets up the random generator, which verification never needs.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Splits `text` into lines ending in LF or CR LF. The last line may lack its line end.
// A carriage return anywhere else makes the text malformed.
bool SplitLines(std::string_view text, std::vector<std::string_view>& lines) {
    lines.clear();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) return false;
        lines.push_back(line);
        start = next;
    }
    return true;
}

// The required lines come first; after them only empty lines may follow, so that an
// editor's extra newline at the end is tolerated but nothing else is.
bool OnlyEmptyLinesFrom(const std::vector<std::string_view>& lines, std::size_t first) {
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (!lines[i].empty()) return false;
    }
    return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Decodes padded standard base64 that encodes exactly `size` bytes: no whitespace, no
// missing or extra padding, nothing after it.
bool DecodeExact(std::string_view base64, std::uint8_t* out, std::size_t size) {
    const std::size_t expectedLength = (size + 2) / 3 * 4;
    if (base64.size() != expectedLength) return false;
    // libsodium's decoder takes some bytes above 0x7F for letters of the alphabet; only the
    // alphabet itself and the padding are base64.
    for (const char c : base64) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=')) {
            return false;
        }
    }
    std::size_t decoded = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out, size, base64.data(), base64.size(), nullptr, &decoded, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    return decoded == size && end == base64.data() + base64.size();
}

bool GlobalSignatureValid(const Signature& signature, const PublicKey& key) {
    std::vector<unsigned char> signedText(signature.signature.begin(),
                                          signature.signature.end());
    signedText.insert(signedText.end(), signature.trustedComment.begin(),
                      signature.trustedComment.end());
    return crypto_sign_verify_detached(signature.globalSignature.data(), signedText.data(),
                                       signedText.size(), key.key.data()) == 0;
}

// True when the tab-separated trusted comment has a `name:` field, and every one it has
// says `value`. The signed comment alone says which file (and which version of it) was
// signed: a signature that does not say it could be any file's.
bool CommentHasField(std::string_view comment, const CommentField& wanted) {
    const std::string prefix = wanted.name + ":";
    bool named = false;
    std::size_t start = 0;
    while (start <= comment.size()) {
        std::size_t end = comment.find('\t', start);
        if (end == std::string_view::npos) end = comment.size();
        std::string_view field = comment.substr(start, end - start);
        if (StartsWith(field, prefix)) {
            if (field.substr(prefix.size()) != wanted.value) return false;
            named = true;
        }
        start = end + 1;
    }
    return named;
}

// The signature itself, over the content or its BLAKE2b-512 hash, and the global one
// over the signature and its trusted comment.
bool SignatureValid(std::string_view content, const Signature& signature, const PublicKey& key) {
    if (!SodiumReady()) return false;
    if (signature.keyId != key.keyId) return false;
    if (!GlobalSignatureValid(signature, key)) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    if (!signature.prehashed) {
        return crypto_sign_verify_detached(signature.signature.data(), bytes, content.size(),
                                           key.key.data()) == 0;
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    if (crypto_generichash(hash, sizeof hash, bytes, content.size(), nullptr, 0) != 0) return false;
    return crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash,
                                       key.key.data()) == 0;
}

bool ParseSignatureLines(const std::vector<std::string_view>& lines, std::size_t first,
                         Signature& signature) {
    if (!StartsWith(lines[first], kUntrustedPrefix) ||
        !StartsWith(lines[first + 2], kTrustedPrefix)) {
        return false;
    }
    std::uint8_t raw[kAlgorithmSize + kKeyIdSize + 64];
    if (!DecodeExact(lines[first + 1], raw, sizeof raw)) return false;
    Signature parsed;
    if (raw[0] == 'E' && raw[1] == 'd') {
        parsed.prehashed = false;
    } else if (raw[0] == 'E' && raw[1] == 'D') {
        parsed.prehashed = true;
    } else {
        return false;
    }
    std::copy(raw + kAlgorithmSize, raw + kAlgorithmSize + kKeyIdSize, parsed.keyId.begin());
    std::copy(raw + kAlgorithmSize + kKeyIdSize, raw + sizeof raw, parsed.signature.begin());

    parsed.trustedComment = std::string(lines[first + 2].substr(kTrustedPrefix.size()));
    if (!DecodeExact(lines[first + 3], parsed.globalSignature.data(),
                     parsed.globalSignature.size())) {
        return false;
    }
    signature = std::move(parsed);
    return true;
}


}  // namespace

bool ReadSmallFile(const boost::filesystem::path& file, std::string& text, std::size_t maxBytes,
                   platform::Status* failed) {
    platform::Status ignored = 0;
    platform::Status& status = failed != nullptr ? *failed : ignored;
    status = 0;
    platform::InputFile input;
    if ((status = input.Open(file)) != 0) return false;
    text.clear();
    char buffer[4096];
    for (;;) {
        std::size_t received = 0;
        if ((status = input.Read(buffer, sizeof buffer, received)) != 0) return false;
        if (received == 0) return true;
        text.append(buffer, received);
        if (text.size() > maxBytes) return false;
    }
}

bool ParsePublicKeyLine(std::string_view base64, PublicKey& key) {
    std::uint8_t raw[kAlgorithmSize + kKeyIdSize + 32];
    if (!DecodeExact(base64, raw, sizeof raw)) return false;
    if (raw[0] != 'E' || raw[1] != 'd') return false;
    PublicKey parsed;
    std::copy(raw + kAlgorithmSize, raw + kAlgorithmSize + kKeyIdSize, parsed.keyId.begin());
    std::copy(raw + kAlgorithmSize + kKeyIdSize, raw + sizeof raw, parsed.key.begin());
    key = parsed;
    return true;
}

std::string PublicKeyLine(const PublicKey& key) {
    std::uint8_t raw[kAlgorithmSize + kKeyIdSize + 32] = {'E', 'd'};
    std::copy(key.keyId.begin(), key.keyId.end(), raw + kAlgorithmSize);
    std::copy(key.key.begin(), key.key.end(), raw + kAlgorithmSize + kKeyIdSize);
    char text[sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    return text;
}

std::string KeyIdText(const PublicKey& key) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = key.keyId.size(); i-- > 0;) {
        text += kHex[key.keyId[i] >> 4];
        text += kHex[key.keyId[i] & 0xF];
    }
    return text;
}

std::string ShownKeyId(const std::array<std::uint8_t, 8>& keyId) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = keyId.size(); i-- > 0;) {
        for (const int digit : {keyId[i] >> 4, keyId[i] & 0xF}) {
            if (text.empty() && digit == 0) continue;
            text += kHex[digit];
        }
    }
    return text.empty() ? "0" : text;
}

bool ParsePublicKey(std::string_view text, PublicKey& key) {
    std::vector<std::string_view> lines;
    if (!SplitLines(text, lines) || lines.size() < 2 || !OnlyEmptyLinesFrom(lines, 2)) {
        return false;
    }
    if (!StartsWith(lines[0], kUntrustedPrefix)) return false;
    return ParsePublicKeyLine(lines[1], key);
}

bool ParseSignature(std::string_view text, Signature& signature) {
    std::vector<std::string_view> lines;
    if (!SplitLines(text, lines) || lines.size() < 4 || !OnlyEmptyLinesFrom(lines, 4)) {
        return false;
    }
    return ParseSignatureLines(lines, 0, signature);
}

bool ParseSignatures(std::string_view text, std::vector<Signature>& signatures) {
    std::vector<std::string_view> lines;
    if (!SplitLines(text, lines)) return false;
    std::vector<Signature> parsed;
    std::size_t at = 0;
    // Each signature begins with its untrusted comment line, never empty; an empty line
    // where one would begin ends the signatures, and only empty lines may follow it.
    while (at < lines.size() && !lines[at].empty()) {
        if (lines.size() - at < 4) return false;
        Signature signature;
        if (!ParseSignatureLines(lines, at, signature)) return false;
        parsed.push_back(std::move(signature));
        at += 4;
    }
    if (parsed.empty() || !OnlyEmptyLinesFrom(lines, at)) return false;
    signatures = std::move(parsed);
    return true;
}

std::size_t CountSigningKeys(std::string_view content, const std::vector<Signature>& signatures,
                             const std::vector<PublicKey>& keys,
                             const std::vector<CommentField>& fields,
                             std::vector<std::size_t>* signers) {
    std::vector<bool> signedBy(keys.size(), false);
    std::size_t count = 0;
    for (const Signature& signature : signatures) {
        // Keys are told apart by their ids; the first key with the id is the one tried.
        std::size_t position = 0;
        while (position < keys.size() && keys[position].keyId != signature.keyId) ++position;
        if (position == keys.size() || signedBy[position]) continue;
        bool commented = true;
        for (const CommentField& field : fields) {
            commented = commented && CommentHasField(signature.trustedComment, field);
        }
        if (!commented || !SignatureValid(content, signature, keys[position])) continue;
        signedBy[position] = true;
        ++count;
        if (signers != nullptr) signers->push_back(position);
    }
    return count;
}

bool VerifyText(std::string_view content, const Signature& signature, const PublicKey& key,
                const std::string& fileName) {
    return CommentHasField(signature.trustedComment, {"file", fileName}) &&
           SignatureValid(content, signature, key);
}

bool VerifyTextSignature(std::string_view content, const boost::filesystem::path& signatureFile,
                         const boost::filesystem::path& keyFile, const std::string& fileName) {
    std::string keyText;
    std::string signatureText;
    PublicKey key;
    Signature signature;
    return ReadSmallFile(keyFile, keyText, kMaxTextFileSize) && ParsePublicKey(keyText, key) &&
           ReadSmallFile(signatureFile, signatureText, kMaxTextFileSize) &&
           ParseSignature(signatureText, signature) &&
           VerifyText(content, signature, key, fileName);
}

}  // namespace vlto::update
