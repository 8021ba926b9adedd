// Detached signatures in the format of the minisign tool, checked with libsodium.
#pragma once

#include <boost/filesystem/path.hpp>

#include "platform/platform.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlto::update {

// A public key as `minisign -G` writes it: an untrusted comment line, then the base64 of
// the algorithm "Ed", the 8-byte key id and the 32-byte Ed25519 key.
struct PublicKey {
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 32> key{};
};

// A `.minisig` file: an untrusted comment line, the base64 of the algorithm ("Ed" signs
// the file itself, "ED" its BLAKE2b-512 hash), the key id and the signature, then the
// trusted comment line and the base64 of the signature over signature and comment.
struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 64> signature{};
    std::string trustedComment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> globalSignature{};
};

// Parsers for the two files' text. They accept LF or CR LF line ends and reject
// anything else that does not have the exact form.
bool ParsePublicKey(std::string_view text, PublicKey& key);
bool ParseSignature(std::string_view text, Signature& signature);

// The key line of a public key file alone: the base64 of "Ed", the key id and the key,
// padded and exact. A root names its keys this way.
bool ParsePublicKeyLine(std::string_view base64, PublicKey& key);
std::string PublicKeyLine(const PublicKey& key);
// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string KeyIdText(const PublicKey& key);
// A key id as `minisign -V` shows it when the ids of a signature and a key differ: the
// little-endian number in upper-case hex, without leading zeros.
std::string ShownKeyId(const std::array<std::uint8_t, 8>& keyId);

// Several `.minisig` files laid end to end, four lines each, so that one file can carry
// the signatures of several keys; only empty lines may follow the last. At least one.
bool ParseSignatures(std::string_view text, std::vector<Signature>& signatures);

// A field of a trusted comment that a signature must carry: `name:value` as a
// tab-separated field of its own, and no field of that name with another value.
struct CommentField {
    std::string name;   // without the colon, "file"
    std::string value;
};

// How many of `keys` have signed `content` with at least one of `signatures` whose
// trusted comment carries every one of `fields`. Each key counts once however many of
// its signatures verify; a signature by a key not in `keys`, or one that does not verify,
// counts for nothing. `signers`, when given, gets the positions in `keys` of those that
// signed.
std::size_t CountSigningKeys(std::string_view content, const std::vector<Signature>& signatures,
                             const std::vector<PublicKey>& keys,
                             const std::vector<CommentField>& fields,
                             std::vector<std::size_t>* signers = nullptr);

// True when `content` carries a valid signature by `key`: the key ids match, the signature
// verifies over the content (or, when prehashed, over its BLAKE2b-512 hash), the global
// signature verifies over the trusted comment, and the trusted comment has a `file:NAME`
// field (tab-separated, as minisign writes it) naming `fileName` (UTF-8) exactly, and no
// such field naming another. The text is in memory, so what was
// verified is exactly what the caller goes on to use.
bool VerifyText(std::string_view content, const Signature& signature, const PublicKey& key,
                const std::string& fileName);
// Reads the key file and the signature file (each at most a few kilobytes) and checks
// `content` as above. Any failure to read or parse counts as not verified.
bool VerifyTextSignature(std::string_view content, const boost::filesystem::path& signatureFile,
                         const boost::filesystem::path& keyFile, const std::string& fileName);

// Reads a whole file of at most `maxBytes` bytes; a larger or unreadable file fails. With
// `failed`, the system's code of an open or read that failed is left there (0 for a file
// that is only too large), so that a caller can tell a disk's fault from a bad file.
bool ReadSmallFile(const boost::filesystem::path& file, std::string& text, std::size_t maxBytes,
                   platform::Status* failed = nullptr);

}  // namespace vlto::update
