#include "update/sha256.hpp"

#include <sodium.h>

#include <new>
#include <vector>

namespace vlto::update {

namespace {

// Files are read through a buffer of this size, so memory stays the same for any file.
constexpr std::size_t kFileBufferSize = 64 * 1024;

crypto_hash_sha256_state* State(unsigned char* storage) {
    return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(storage));
}

int HexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

}  // namespace

Sha256::Sha256() {
    static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(state_));
    static_assert(alignof(crypto_hash_sha256_state) <= 8);
    // SHA-256 needs nothing from sodium_init, but the library asks for it before any use.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    crypto_hash_sha256_init(new (state_) crypto_hash_sha256_state);
}

void Sha256::Add(const void* data, std::size_t size) {
    if (size == 0) return;
    crypto_hash_sha256_update(State(state_), static_cast<const unsigned char*>(data), size);
}

Sha256Digest Sha256::Finish() {
    Sha256Digest digest{};
    crypto_hash_sha256_final(State(state_), digest.data());
    return digest;
}

Sha256Digest Sha256Of(std::string_view bytes) {
    Sha256 sha;
    sha.Add(bytes);
    return sha.Finish();
}

platform::Status Sha256OfFile(const boost::filesystem::path& file, Sha256Digest& digest,
                              std::uint64_t& length) {
    length = 0;
    platform::InputFile input;
    if (const platform::Status status = input.Open(file)) return status;
    std::vector<char> buffer(kFileBufferSize);
    Sha256 sha;
    for (;;) {
        std::size_t received = 0;
        if (const platform::Status status = input.Read(buffer.data(), buffer.size(), received)) {
            return status;
        }
        if (received == 0) break;
        sha.Add(buffer.data(), received);
        length += received;
    }
    digest = sha.Finish();
    return 0;
}

std::string HexDigest(const Sha256Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

bool ParseHexDigest(std::string_view hex, Sha256Digest& digest) {
    if (hex.size() != digest.size() * 2) return false;
    Sha256Digest parsed{};
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const int high = HexValue(hex[2 * i]);
        const int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        parsed[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    digest = parsed;
    return true;
}

}  // namespace vlto::update
