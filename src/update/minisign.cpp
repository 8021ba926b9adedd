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
    std::size_t decoded = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out, size, base64.data(), base64.size(), nullptr, &decoded, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    return decoded == size && end == base64.data() + base64.size();
}

// True when the tab-separated trusted comment has a `file:` field, and every one it has
// names `fileName`. The signed comment alone says which file was signed: a signature that
// does not say it could be any file's.
bool CommentNamesFile(std::string_view comment, const std::string& fileName) {
    constexpr std::string_view kFileField = "file:";
    bool named = false;
    std::size_t start = 0;
    while (start <= comment.size()) {
        std::size_t end = comment.find('\t', start);
        if (end == std::string_view::npos) end = comment.size();
        std::string_view field = comment.substr(start, end - start);
        if (StartsWith(field, kFileField)) {
            if (field.substr(kFileField.size()) != fileName) return false;
            named = true;
        }
        start = end + 1;
    }
    return named;
}

bool GlobalSignatureValid(const Signature& signature, const PublicKey& key) {
    std::vector<unsigned char> signedText(signature.signature.begin(),
                                          signature.signature.end());
    signedText.insert(signedText.end(), signature.trustedComment.begin(),
                      signature.trustedComment.end());
    return crypto_sign_verify_detached(signature.globalSignature.data(), signedText.data(),
                                       signedText.size(), key.key.data()) == 0;
}

}  // namespace

bool ReadSmallFile(const boost::filesystem::path& file, std::string& text, std::size_t maxBytes) {
    platform::InputFile input;
    if (input.Open(file) != 0) return false;
    text.clear();
    char buffer[4096];
    for (;;) {
        std::size_t received = 0;
        if (input.Read(buffer, sizeof buffer, received) != 0) return false;
        if (received == 0) return true;
        text.append(buffer, received);
        if (text.size() > maxBytes) return false;
    }
}

bool ParsePublicKey(std::string_view text, PublicKey& key) {
    std::vector<std::string_view> lines;
    if (!SplitLines(text, lines) || lines.size() < 2 || !OnlyEmptyLinesFrom(lines, 2)) {
        return false;
    }
    if (!StartsWith(lines[0], kUntrustedPrefix)) return false;

    std::uint8_t raw[kAlgorithmSize + kKeyIdSize + 32];
    if (!DecodeExact(lines[1], raw, sizeof raw)) return false;
    if (raw[0] != 'E' || raw[1] != 'd') return false;

    PublicKey parsed;
    std::copy(raw + kAlgorithmSize, raw + kAlgorithmSize + kKeyIdSize, parsed.keyId.begin());
    std::copy(raw + kAlgorithmSize + kKeyIdSize, raw + sizeof raw, parsed.key.begin());
    key = parsed;
    return true;
}

bool ParseSignature(std::string_view text, Signature& signature) {
    std::vector<std::string_view> lines;
    if (!SplitLines(text, lines) || lines.size() < 4 || !OnlyEmptyLinesFrom(lines, 4)) {
        return false;
    }
    if (!StartsWith(lines[0], kUntrustedPrefix) || !StartsWith(lines[2], kTrustedPrefix)) {
        return false;
    }

    std::uint8_t raw[kAlgorithmSize + kKeyIdSize + 64];
    if (!DecodeExact(lines[1], raw, sizeof raw)) return false;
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

    parsed.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
    if (!DecodeExact(lines[3], parsed.globalSignature.data(), parsed.globalSignature.size())) {
        return false;
    }
    signature = std::move(parsed);
    return true;
}

bool VerifyText(std::string_view content, const Signature& signature, const PublicKey& key,
                const std::string& fileName) {
    if (!SodiumReady()) return false;
    if (signature.keyId != key.keyId) return false;
    if (!GlobalSignatureValid(signature, key)) return false;
    if (!CommentNamesFile(signature.trustedComment, fileName)) return false;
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
