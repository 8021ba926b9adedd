// SHA-256 digests of bytes in memory and of whole files, computed by libcrypto, which uses
// the CPU's SHA instructions where it has them and portable code elsewhere.
#pragma once

#include "platform/platform.hpp"

#include <boost/filesystem/path.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vlto::update {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A digest fed piece by piece. Finish gives the digest of everything added since the
// object was made; the object is not used after that. Making one throws std::bad_alloc
// when the library cannot allocate its context.
class Sha256 {
public:
    Sha256();
    void Add(const void* data, std::size_t size);
    void Add(std::string_view bytes) { Add(bytes.data(), bytes.size()); }
    Sha256Digest Finish();

private:
    // The library's digest context, kept opaque so that this header needs none of the
    // library's headers.
    struct ContextFree {
        void operator()(void* context) const noexcept;
    };
    std::unique_ptr<void, ContextFree> context_;
};

Sha256Digest Sha256Of(std::string_view bytes);

// Reads `file` through platform::InputFile, in pieces of a fixed size, and gives its
// digest and its length in bytes. Returns the system error code of the open or read that
// failed (then `digest` and `length` are not meaningful), or 0.
[[nodiscard]] platform::Status Sha256OfFile(const boost::filesystem::path& file, Sha256Digest& digest,
                              std::uint64_t& length);

// The digest as 64 lowercase hex digits, and back. ParseHexDigest takes exactly 64
// lowercase hex digits and nothing else.
std::string HexDigest(const Sha256Digest& digest);
bool ParseHexDigest(std::string_view hex, Sha256Digest& digest);

}  // namespace vlto::update
