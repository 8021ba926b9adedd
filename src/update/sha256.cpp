#include "update/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <vector>

namespace vlto::update {

namespace {

// Files are read through a buffer of this size, so memory stays the same for any file.
constexpr std::size_t kFileBufferSize = 64 * 1024;

// The digest's implementation, looked up once: the lookup takes a lock and a table search,
// which would otherwise be paid again for every small file.
const EVP_MD* Method() {
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return method;
}

EVP_MD_CTX* Context(void* context) {
    return static_cast<EVP_MD_CTX*>(context);
}

int HexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

}  // namespace

void Sha256::ContextFree::operator()(void* context) const noexcept {
    EVP_MD_CTX_free(Context(context));
}

// The library fails these calls only when it cannot allocate (its default implementation of
// SHA-256 is always there), which is reported the way the rest of the program meets it.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    const EVP_MD* method = Method();
    if (!context_ || method == nullptr ||
        EVP_DigestInit_ex2(Context(context_.get()), method, nullptr) != 1) {
        throw std::bad_alloc();
    }
}

void Sha256::Add(const void* data, std::size_t size) {
    if (size == 0) return;
    // Cannot fail once the context is set up: updating only runs the compression function.
    EVP_DigestUpdate(Context(context_.get()), data, size);
}

Sha256Digest Sha256::Finish() {
    Sha256Digest digest{};
    unsigned int written = 0;
    EVP_DigestFinal_ex(Context(context_.get()), digest.data(), &written);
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
