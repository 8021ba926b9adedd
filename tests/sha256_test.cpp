// SHA-256 against published test vectors, fed whole and in pieces, and over real files.

#include "update/sha256.hpp"

#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <string>

namespace vlto::update {
namespace {

namespace fs = boost::filesystem;
using test::WriteFile;

// The digest is lower-case hex, as HexDigest writes it. EXPECT_EQ compares it by characters, since
// the other side is a std::string.
struct Vector {
    std::string message;
    const char* digest;
};

// One test walks the table and another takes entry 1 as the digest of "abc", so that entry must
// keep its place.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    // 112 bytes: the padding and length take a block of their own.
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
     "rsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Feeds `message` in pieces whose sizes follow `next` from 0, empty pieces included.
template <typename Next>
std::string DigestInPieces(std::string_view message, Next next) {
    Sha256 sha;
    std::size_t at = 0;
    // `next` must lead away from 0, or `at` would not advance. With (p * 7 + 3) % 131 the sizes
    // run 0, 3, 24, 40, 21; with (p * 13 + 4099) % 70001 they run 0, 4099, 57386, 50107. An empty
    // message skips the loop.
    for (std::size_t piece = 0; at < message.size(); piece = next(piece)) {
        const std::string_view part = message.substr(at, piece);
        sha.Add(part);
        // substr cuts the last part at the end of the message, so `at` moves by what was taken,
        // not by `piece`, and stops exactly at the size.
        at += part.size();
    }
    // A null pointer with length 0 must leave the digest unchanged. For the empty message this is
    // the one Add before Finish.
    sha.Add(nullptr, 0);
    return HexDigest(sha.Finish());
}

TEST(Sha256Test, KnownVectorsWholeAndInPieces) {
    for (const Vector& vector : kVectors) {
        SCOPED_TRACE(vector.message.substr(0, 60));
        EXPECT_EQ(HexDigest(Sha256Of(vector.message)), vector.digest);
        // Small pieces of uneven sizes that straddle the 64-byte blocks.
        EXPECT_EQ(DigestInPieces(vector.message, [](std::size_t p) { return (p * 7 + 3) % 131; }),
                  vector.digest);
        // Pieces of many blocks and a remainder, each started at a different offset in a block,
        // as the library hashes whole blocks straight from the caller's bytes.
        EXPECT_EQ(DigestInPieces(vector.message,
                                 [](std::size_t p) { return (p * 13 + 4099) % 70001; }),
                  vector.digest);
    }
}

TEST(Sha256Test, DigestsInFlightTogetherStayApart) {
    const std::string first(100000, 'a');
    const std::string second = "abc";
    Sha256 one;
    Sha256 two;
    // 100000 bytes in steps of 999 make 101 pieces, the last of 100 bytes. `two` gets one byte in
    // each of the first three rounds, between pieces of `one`, so state shared by the objects
    // would spoil a digest.
    for (std::size_t piece = 0; piece * 999 < first.size(); ++piece) {
        one.Add(std::string_view(first).substr(piece * 999, 999));
        if (piece < second.size()) two.Add(second.data() + piece, 1);
    }
    EXPECT_EQ(HexDigest(two.Finish()), kVectors[1].digest);
    EXPECT_EQ(one.Finish(), Sha256Of(first));
}

TEST(Sha256Test, FileDigestEqualsTheDigestOfItsBytes) {
    test::TempDirectory directory("vlto-sha256");
    // Sizes around the file reader's 64 KiB buffer.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535},
                                   std::size_t{65536}, std::size_t{65537},
                                   std::size_t{3 * 65536 + 17}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // i * 131 alone repeats every 256 bytes; i / 251 shifts the pattern. Byte 0 is 0 but byte
        // 65536 is 5 (261 mod 256), so a buffer hashed twice or out of order changes the digest.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
        const fs::path file = directory.path() / ("file" + std::to_string(size));
        WriteFile(file, bytes);
        Sha256Digest digest{};
        // None of the sizes is 99, so the check below fails if the length is left unset, even for
        // the empty file.
        std::uint64_t length = 99;
        ASSERT_EQ(Sha256OfFile(file, digest, length), 0);
        EXPECT_EQ(length, size);
        EXPECT_EQ(digest, Sha256Of(bytes));
    }
}

TEST(Sha256Test, FileThatCannotBeReadGivesTheSystemError) {
    test::TempDirectory directory("vlto-sha256");
    Sha256Digest digest{};
    std::uint64_t length = 0;
    EXPECT_NE(Sha256OfFile(directory.path() / "missing", digest, length), 0);
    // A directory exists but has no bytes to read, so this covers an error other than a missing
    // name.
    EXPECT_NE(Sha256OfFile(directory.path(), digest, length), 0);
}

TEST(Sha256Test, HexForms) {
    Sha256Digest digest{};
    // Steps of 8 reach 248 (f8) at the last of the 32 bytes. The first values, 00 and 08, show
    // that leading zeros are kept.
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8);
    const std::string hex = HexDigest(digest);
    EXPECT_EQ(hex, "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
    Sha256Digest parsed{};
    ASSERT_TRUE(ParseHexDigest(hex, parsed));
    EXPECT_EQ(parsed, digest);

    const Sha256Digest untouched = parsed;
    // The last character is wrong after 63 good digits in two of these, so a parser that stored
    // bytes as it went would have altered `parsed`.
    for (const std::string& bad :
         {hex.substr(1), hex + "0", std::string(64, 'A'), std::string(63, '0') + "g",
          std::string(63, '0') + " ", std::string()}) {
        EXPECT_FALSE(ParseHexDigest(bad, parsed)) << bad;
        EXPECT_EQ(parsed, untouched);
    }
}

}  // namespace
}  // namespace vlto::update
