// Signatures made by the real minisign tool, checked by the updater's verifier, and
// the ways a key or signature file can be wrong.

#include "update/minisign.hpp"

#include "support/child_process.hpp"
#include "support/named_cases.hpp"
#include "support/signing_key.hpp"
#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlto::update {
namespace {

namespace fs = boost::filesystem;
using test::ReadFile;
using test::WriteFile;

// The lines of a text file without their line ends.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

std::string DecodeBase64(const std::string& text) {
    std::string bytes(text.size(), '\0');
    std::size_t size = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                          text.data(), text.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw std::runtime_error("bad base64 in a fixture");
    }
    bytes.resize(size);
    return bytes;
}

std::string EncodeBase64(const std::string& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

// Decodes line `index` of `text`, lets `change` alter the bytes, and encodes them back.
std::string RewriteBase64Line(const std::string& text, std::size_t index,
                              const std::function<void(std::string&)>& change) {
    std::vector<std::string> lines = Lines(text);
    std::string bytes = DecodeBase64(lines.at(index));
    change(bytes);
    lines.at(index) = EncodeBase64(bytes);
    return JoinLines(lines);
}

std::string ReplaceLine(const std::string& text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines = Lines(text);
    lines.at(index) = line;
    return JoinLines(lines);
}

// One directory holding a payload, its signature and the trusted key, each of which a
// case may replace before the check.
struct SignedPayload {
    SignedPayload()
        : key(dir.path() / "keys"),
          otherKey(dir.path() / "other-keys"),
          file(dir.path() / "payload.bin"),
          signature(dir.path() / "payload.bin.minisig") {
        WriteFile(file, "the new content of payload.bin\n");
    }

    bool Verify(const std::string& fileName = "payload.bin") const {
        // The updater reads what it verifies itself; a file it cannot read is never verified.
        std::string content;
        if (!ReadSmallFile(file, content, 1 << 20)) return false;
        return VerifyTextSignature(content, signature, key.publicKeyFile(), fileName);
    }

    std::string SignatureText() const { return ReadFile(signature); }
    void SetSignatureText(const std::string& text) const { WriteFile(signature, text); }
    std::string KeyText() const { return ReadFile(key.publicKeyFile()); }
    void SetKeyText(const std::string& text) const { WriteFile(key.publicKeyFile(), text); }

    // Signs the payload with a trusted comment of the caller's choice.
    void SignWithComment(const std::string& comment) const {
        const test::ProcessResult result = test::RunProcess(
            {"minisign", "-S", "-s", key.secretKeyFile().string(), "-m", file.string(), "-x",
             signature.string(), "-t", comment});
        if (result.exitCode != 0) throw std::runtime_error("minisign -S failed: " + result.err);
    }

    test::TempDirectory dir;
    test::SigningKey key;
    test::SigningKey otherKey;
    fs::path file;
    fs::path signature;
};

struct VerifyCase {
    const char* name;
    bool verifies;
    // Changes the payload, its signature or the key; the payload is already signed
    // (prehashed) when it is called.
    std::function<void(SignedPayload&)> prepare;
    const char* fileName = "payload.bin";
};

VLTO_PRINTS_ITS_NAME(VerifyCase)

std::string Counting(std::size_t size) {
    std::string content;
    for (int i = 0; content.size() < size; ++i) content += std::to_string(i) + ",";
    return content;
}

const VerifyCase kCases[] = {
    {"ValidPrehashed", true, [](SignedPayload&) {}},
    {"ValidLegacy", true, [](SignedPayload& t) {
         t.key.Sign(t.file, true);
     }},
    {"TamperedFilePrehashed", false, [](SignedPayload& t) {
         WriteFile(t.file, "the new content of payload.bin!\n");
     }},
    {"TamperedFileLegacy", false, [](SignedPayload& t) {
         t.key.Sign(t.file, true);
         WriteFile(t.file, "The new content of payload.bin\n");
     }},
    {"SignedByAnotherKey", false, [](SignedPayload& t) {
         t.otherKey.Sign(t.file);
     }},
    // A signature by another key, relabelled with the trusted key's id, so that only the
    // signature itself can tell.
    {"AnotherKeyWithTrustedKeyId", false, [](SignedPayload& t) {
         const std::string trustedId = DecodeBase64(Lines(t.KeyText()).at(1)).substr(2, 8);
         t.otherKey.Sign(t.file);
         t.SetSignatureText(RewriteBase64Line(t.SignatureText(), 1, [&](std::string& bytes) {
             bytes.replace(2, 8, trustedId);
         }));
     }},
    // The right signature under another key id: the id alone must already refuse it.
    {"KeyIdChanged", false, [](SignedPayload& t) {
         t.SetSignatureText(RewriteBase64Line(t.SignatureText(), 1,
                                              [](std::string& bytes) { bytes[5] ^= 1; }));
     }},
    {"SignatureOfAnotherFile", false, [](SignedPayload& t) {
         const fs::path other = t.dir.path() / "other.bin";
         WriteFile(other, "some other file\n");
         t.key.SignInto(other, t.signature);
     }},
    // Same bytes under another name: only the file: field of the trusted comment differs.
    {"SameContentOtherName", false, [](SignedPayload& t) {
         const fs::path other = t.dir.path() / "other.bin";
         WriteFile(other, ReadFile(t.file));
         t.key.SignInto(other, t.signature);
     }},
    {"NameComparedExactly", false, [](SignedPayload&) {}, "Payload.bin"},
    // Only the trusted comment says which file was signed: without a file: field of its
    // own, a signature could be any file's.
    {"NameWithoutFileField", false, [](SignedPayload& t) {
         t.SignWithComment("timestamp:1700000000\thashed");
     }},
    {"NameOnlyInsideAnotherField", false, [](SignedPayload& t) {
         t.SignWithComment("timestamp:1\tnote:file:payload.bin");
     }},
    {"NameAsTheWholeComment", true, [](SignedPayload& t) { t.SignWithComment("file:payload.bin"); }},
    {"NameAsTheFirstField", true, [](SignedPayload& t) {
         t.SignWithComment("file:payload.bin\ttimestamp:1");
     }},
    {"NameRepeated", true, [](SignedPayload& t) {
         t.SignWithComment("file:payload.bin\tfile:payload.bin");
     }},
    {"NameInEarlierFileField", false, [](SignedPayload& t) {
         t.SignWithComment("timestamp:1\tfile:other.bin\tfile:payload.bin");
     }},
    {"NamePrefixOnly", false, [](SignedPayload& t) { t.SignWithComment("timestamp:1\tfile:payload"); }},
    {"NameWithTrailingSpace", false, [](SignedPayload& t) {
         t.SignWithComment("timestamp:1\tfile:payload.bin ");
     }},
    {"NameSeparatedBySpace", false, [](SignedPayload& t) {
         t.SignWithComment("timestamp:1 file:payload.bin");
     }},
    {"NameInLaterFileField", false, [](SignedPayload& t) {
         t.SignWithComment("timestamp:1\tfile:payload.bin\tfile:other.bin");
     }},
    {"FileFieldOnlyAsWholeField", true, [](SignedPayload& t) {
         t.SignWithComment("note:file:other.bin\tfile:payload.bin");
     }},
    {"TrustedCommentTampered", false, [](SignedPayload& t) {
         const std::string comment = Lines(t.SignatureText()).at(2);
         t.SetSignatureText(ReplaceLine(t.SignatureText(), 2, comment + " "));
     }},
    {"TrustedCommentRenamed", false, [](SignedPayload& t) {
         t.SetSignatureText(
             ReplaceLine(t.SignatureText(), 2, "trusted comment: timestamp:1\tfile:payload.bin"));
     }},
    {"UntrustedCommentChanged", true, [](SignedPayload& t) {
         t.SetSignatureText(ReplaceLine(t.SignatureText(), 0, "untrusted comment: anything"));
     }},
    {"GlobalSignatureFlipped", false, [](SignedPayload& t) {
         t.SetSignatureText(RewriteBase64Line(t.SignatureText(), 3,
                                              [](std::string& bytes) { bytes[10] ^= 1; }));
     }},
    {"FileSignatureFlipped", false, [](SignedPayload& t) {
         t.SetSignatureText(RewriteBase64Line(t.SignatureText(), 1,
                                              [](std::string& bytes) { bytes[40] ^= 1; }));
     }},
    {"Base64InvalidCharacter", false, [](SignedPayload& t) {
         std::string line = Lines(t.SignatureText()).at(1);
         line[20] = '!';
         t.SetSignatureText(ReplaceLine(t.SignatureText(), 1, line));
     }},
    {"Base64WithoutPadding", false, [](SignedPayload& t) {
         std::string line = Lines(t.SignatureText()).at(3);
         while (line.back() == '=') line.pop_back();
         t.SetSignatureText(ReplaceLine(t.SignatureText(), 3, line));
     }},
    {"Base64ExtraCharacters", false, [](SignedPayload& t) {
         t.SetSignatureText(ReplaceLine(t.SignatureText(), 1, Lines(t.SignatureText()).at(1) + "AAAA"));
     }},
    {"Base64WithSpace", false, [](SignedPayload& t) {
         t.SetSignatureText(ReplaceLine(t.SignatureText(), 1, Lines(t.SignatureText()).at(1) + " "));
     }},
    {"OnlyThreeLines", false, [](SignedPayload& t) {
         std::vector<std::string> lines = Lines(t.SignatureText());
         lines.resize(3);
         t.SetSignatureText(JoinLines(lines));
     }},
    {"GlobalSignatureCut", false, [](SignedPayload& t) {
         const std::string text = t.SignatureText();
         t.SetSignatureText(text.substr(0, text.size() - 5));
     }},
    {"SignatureLineCut", false, [](SignedPayload& t) {
         std::string line = Lines(t.SignatureText()).at(1);
         t.SetSignatureText(ReplaceLine(t.SignatureText(), 1, line.substr(0, line.size() - 4)));
     }},
    {"NoFinalLineEnd", true, [](SignedPayload& t) {
         std::string text = t.SignatureText();
         text.pop_back();
         t.SetSignatureText(text);
     }},
    {"TrailingEmptyLines", true, [](SignedPayload& t) {
         t.SetSignatureText(t.SignatureText() + "\n\r\n\n");
     }},
    {"TrailingText", false, [](SignedPayload& t) {
         t.SetSignatureText(t.SignatureText() + "\nmore\n");
     }},
    // The four lines, then text on the very next one.
    {"TextOnTheFifthLine", false, [](SignedPayload& t) {
         t.SetSignatureText(t.SignatureText() + "more\n");
     }},
    {"TextOnTheFifthLineWithoutLineEnd", false, [](SignedPayload& t) {
         t.SetSignatureText(t.SignatureText() + "x");
     }},
    {"LeadingEmptyLine", false, [](SignedPayload& t) {
         t.SetSignatureText("\n" + t.SignatureText());
     }},
    {"CrLfLineEnds", true, [](SignedPayload& t) {
         t.SetSignatureText(JoinLines(Lines(t.SignatureText()), "\r\n"));
         t.SetKeyText(JoinLines(Lines(t.KeyText()), "\r\n"));
     }},
    {"CrLfLineEndsLegacy", true, [](SignedPayload& t) {
         t.key.Sign(t.file, true);
         t.SetSignatureText(JoinLines(Lines(t.SignatureText()), "\r\n"));
     }},
    {"BareCarriageReturns", false, [](SignedPayload& t) {
         t.SetSignatureText(JoinLines(Lines(t.SignatureText()), "\r"));
     }},
    {"CarriageReturnInsideLine", false, [](SignedPayload& t) {
         t.SetSignatureText(ReplaceLine(t.SignatureText(), 0, "untrusted comment: a\rb"));
     }},
    {"KeyTrailingText", false, [](SignedPayload& t) { t.SetKeyText(t.KeyText() + "x\n"); }},
    {"WrongUntrustedPrefix", false, [](SignedPayload& t) {
         t.SetSignatureText(ReplaceLine(t.SignatureText(), 0, "untrusted comment:x"));
     }},
    {"WrongTrustedPrefix", false, [](SignedPayload& t) {
         const std::string comment = Lines(t.SignatureText()).at(2);
         t.SetSignatureText(ReplaceLine(t.SignatureText(), 2, "T" + comment.substr(1)));
     }},
    {"UnknownAlgorithm", false, [](SignedPayload& t) {
         t.SetSignatureText(RewriteBase64Line(t.SignatureText(), 1,
                                              [](std::string& bytes) { bytes[1] = 'x'; }));
     }},
    // The prehashed signature presented as legacy: it was made over the hash, not the file.
    {"PrehashedRelabelledLegacy", false, [](SignedPayload& t) {
         t.SetSignatureText(RewriteBase64Line(t.SignatureText(), 1,
                                              [](std::string& bytes) { bytes[1] = 'd'; }));
     }},
    {"LegacyRelabelledPrehashed", false, [](SignedPayload& t) {
         t.key.Sign(t.file, true);
         t.SetSignatureText(RewriteBase64Line(t.SignatureText(), 1,
                                              [](std::string& bytes) { bytes[1] = 'D'; }));
     }},
    {"KeyAlgorithmPrehashed", false, [](SignedPayload& t) {
         t.SetKeyText(RewriteBase64Line(t.KeyText(), 1, [](std::string& bytes) { bytes[1] = 'D'; }));
     }},
    {"EmptyFilePrehashed", true, [](SignedPayload& t) {
         WriteFile(t.file, "");
         t.key.Sign(t.file);
     }},
    {"EmptyFileLegacy", true, [](SignedPayload& t) {
         WriteFile(t.file, "");
         t.key.Sign(t.file, true);
     }},
    {"FileEmptiedAfterSigning", false, [](SignedPayload& t) {
         WriteFile(t.file, "");
     }},
    // Past the hashing buffer, so that more than one read makes up the hash.
    {"LargeFilePrehashed", true, [](SignedPayload& t) {
         WriteFile(t.file, Counting(300000));
         t.key.Sign(t.file);
     }},
    {"LargeFileLegacy", true, [](SignedPayload& t) {
         WriteFile(t.file, Counting(300000));
         t.key.Sign(t.file, true);
     }},
    {"LargeFileChangedAtEnd", false, [](SignedPayload& t) {
         std::string content(200000, 'a');
         WriteFile(t.file, content);
         t.key.Sign(t.file);
         WriteFile(t.file, content + "b");
     }},
    // A valid signature padded to 10 MB with empty lines, which the format itself would
    // allow: only the size limit turns it away.
    {"TenMegabyteSignature", false, [](SignedPayload& t) {
         t.SetSignatureText(t.SignatureText() + std::string(10 * 1024 * 1024, '\n'));
     }},
    {"TenMegabyteKey", false, [](SignedPayload& t) {
         t.SetKeyText(t.KeyText() + std::string(10 * 1024 * 1024, '\n'));
     }},
    {"SignatureMissing", false, [](SignedPayload& t) { fs::remove(t.signature); }},
    {"SignatureIsDirectory", false, [](SignedPayload& t) {
         fs::remove(t.signature);
         fs::create_directories(t.signature / "inside");
     }},
    {"SignatureEmpty", false, [](SignedPayload& t) { t.SetSignatureText(""); }},
    {"FileMissing", false, [](SignedPayload& t) { fs::remove(t.file); }},
    {"KeyMissing", false, [](SignedPayload& t) { fs::remove(t.key.publicKeyFile()); }},
    {"KeyEmpty", false, [](SignedPayload& t) { t.SetKeyText(""); }},
    {"KeyGarbage", false, [](SignedPayload& t) {
         std::string garbage;
         for (int i = 0; i < 300; ++i) garbage += static_cast<char>((i * 131 + 7) % 256);
         t.SetKeyText(garbage);
     }},
    {"KeyWithoutComment", false, [](SignedPayload& t) {
         t.SetKeyText(Lines(t.KeyText()).at(1) + "\n");
     }},
    {"KeyIsSecretKey", false, [](SignedPayload& t) {
         t.SetKeyText(ReadFile(t.key.secretKeyFile()));
     }},
    {"KeyCut", false, [](SignedPayload& t) {
         const std::string key = Lines(t.KeyText()).at(1);
         t.SetKeyText(ReplaceLine(t.KeyText(), 1, key.substr(0, key.size() - 4)));
     }},
    {"KeyOfAnotherPair", false, [](SignedPayload& t) {
         t.SetKeyText(ReadFile(t.otherKey.publicKeyFile()));
     }},
};

class MinisignTable : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(MinisignTable, Verifies) {
    const VerifyCase& c = GetParam();
    SignedPayload payload;
    payload.key.Sign(payload.file);
    c.prepare(payload);
    EXPECT_EQ(c.verifies, payload.Verify(c.fileName));
}

INSTANTIATE_TEST_SUITE_P(Cases, MinisignTable, ::testing::ValuesIn(kCases), test::CaseName());

TEST(Minisign, ParsesWhatMinisignWrites) {
    SignedPayload t;
    t.key.Sign(t.file);
    Signature signature;
    ASSERT_TRUE(ParseSignature(t.SignatureText(), signature));
    EXPECT_TRUE(signature.prehashed);
    EXPECT_EQ(Lines(t.SignatureText()).at(2).substr(17), signature.trustedComment);
    EXPECT_NE(std::string::npos, signature.trustedComment.find("\tfile:payload.bin"));

    PublicKey key;
    ASSERT_TRUE(ParsePublicKey(t.KeyText(), key));
    EXPECT_EQ(key.keyId, signature.keyId);
    // minisign shows the key id in the key's comment in hexadecimal, last byte first,
    // without leading zeros.
    char digits[17];
    for (int i = 0; i < 8; ++i) std::snprintf(digits + 2 * i, 3, "%02X", key.keyId[7 - i]);
    std::string shown(digits);
    shown.erase(0, std::min(shown.find_first_not_of('0'), shown.size() - 1));
    const std::string comment = Lines(t.KeyText()).at(0);
    EXPECT_EQ(comment.substr(comment.rfind(' ') + 1), shown);

    t.key.Sign(t.file, true);
    ASSERT_TRUE(ParseSignature(t.SignatureText(), signature));
    EXPECT_FALSE(signature.prehashed);
}

// The parsed forms check text without reading key or signature again.
// Key ids as `minisign -V` printed them for these keys when refusing a signature by the
// other one: hex of the little-endian number without leading zeros (the second key's id
// starts with a zero nibble), where a root's listing pads to 16 digits.
TEST(Minisign, KeyIdsAreShownAsMinisignShowsThem) {
    const struct {
        const char* keyLine;
        const char* shown;
        const char* padded;
    } keys[] = {
        {"RWSe2Rp+6Mn02sicpGrZb6obzxBuk2MTvn9lIO7bReqB1aZmEBpAZ1jm", "DAF4C9E87E1AD99E",
         "DAF4C9E87E1AD99E"},
        {"RWSf0c4b2Wl3DEsLDiI9UYPmT2H/cdB2ARIvrTXiBLj/S7AMdZftVmj+", "C7769D91BCED19F",
         "0C7769D91BCED19F"},
    };
    for (const auto& key : keys) {
        PublicKey parsed;
        ASSERT_TRUE(ParsePublicKeyLine(key.keyLine, parsed)) << key.keyLine;
        EXPECT_EQ(ShownKeyId(parsed.keyId), key.shown);
        EXPECT_EQ(KeyIdText(parsed), key.padded);
    }
    EXPECT_EQ(ShownKeyId({}), "0");
}

TEST(Minisign, VerifyTextUsesParsedForms) {
    SignedPayload t;
    t.key.Sign(t.file);
    Signature signature;
    PublicKey key;
    ASSERT_TRUE(ParseSignature(t.SignatureText(), signature));
    ASSERT_TRUE(ParsePublicKey(t.KeyText(), key));
    EXPECT_TRUE(VerifyText(ReadFile(t.file), signature, key, "payload.bin"));
    EXPECT_FALSE(VerifyText(ReadFile(t.file), signature, key, "other.bin"));
    key.key[0] ^= 1;
    EXPECT_FALSE(VerifyText(ReadFile(t.file), signature, key, "payload.bin"));
}

}  // namespace
}  // namespace vlto::update

namespace vlto::update {
namespace {

// libsodium's decoder on its own reads some bytes above 0x7F as letters of the alphabet: a
// key or signature line holding one is not base64, and no parser may take it for some key.
TEST(MinisignBase64, AByteOutsideTheAlphabetIsRefusedByEveryParser) {
    test::TempDirectory dir;
    const test::SigningKey key(dir.path() / "k");
    const fs::path file = dir.path() / "f";
    WriteFile(file, "content");
    key.Sign(file);
    const std::string keyText = ReadFile(key.publicKeyFile());
    const std::string signatureText = ReadFile(file.string() + ".minisig");
    PublicKey parsedKey;
    Signature parsedSignature;
    std::vector<Signature> parsedSignatures;
    ASSERT_TRUE(ParsePublicKey(keyText, parsedKey));
    ASSERT_TRUE(ParseSignature(signatureText, parsedSignature));
    for (const char byte : {'\xBE', '\x80', '\xFF', '-', '_', ' '}) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(byte)));
        std::vector<std::string> keyLines = Lines(keyText);
        keyLines[1][40] = byte;
        EXPECT_FALSE(ParsePublicKey(JoinLines(keyLines), parsedKey));
        EXPECT_FALSE(ParsePublicKeyLine(keyLines[1], parsedKey));
        for (const std::size_t line : {std::size_t{1}, std::size_t{3}}) {
            std::vector<std::string> signatureLines = Lines(signatureText);
            signatureLines[line][40] = byte;
            EXPECT_FALSE(ParseSignature(JoinLines(signatureLines), parsedSignature));
            EXPECT_FALSE(ParseSignatures(JoinLines(signatureLines), parsedSignatures));
        }
    }
}

}  // namespace
}  // namespace vlto::update

namespace vlto::update {
namespace {

// Several signatures laid end to end, each by one of three keys made by minisign, over one
// text; the count of distinct keys that signed it under the fields asked for.
class SignatureCountTest : public ::testing::Test {
protected:
    SignatureCountTest()
        : a_(dir_.path() / "a"), b_(dir_.path() / "b"), c_(dir_.path() / "c"),
          file_(dir_.path() / "update_root") {
        WriteFile(file_, content_);
    }

    // A signature of the text by `key` with `comment`.
    std::string SignedBy(const test::SigningKey& key, const std::string& comment) {
        const fs::path signature = dir_.path() / ("sig" + std::to_string(made_++));
        key.SignWithComment(file_, signature, comment);
        return ReadFile(signature);
    }

    static PublicKey KeyOf(const test::SigningKey& key) {
        PublicKey parsed;
        EXPECT_TRUE(ParsePublicKey(ReadFile(key.publicKeyFile()), parsed));
        return parsed;
    }

    std::size_t Count(const std::string& signatures, const std::vector<PublicKey>& keys) {
        std::vector<Signature> parsed;
        if (!ParseSignatures(signatures, parsed)) return SIZE_MAX;
        return CountSigningKeys(content_, parsed, keys, fields_);
    }

    const std::string comment_ = "timestamp:1\tfile:update_root\tversion:2";
    const std::vector<CommentField> fields_ = {{"file", "update_root"}, {"version", "2"}};
    const std::string content_ = "vlto-root 1\nversion 2\n";
    test::TempDirectory dir_;
    test::SigningKey a_, b_, c_;
    fs::path file_;
    int made_ = 0;
};

TEST_F(SignatureCountTest, CountsEachKeyOnceAndOnlyTheKeysAsked) {
    const std::string byA = SignedBy(a_, comment_);
    const std::string byB = SignedBy(b_, comment_);
    const std::string byC = SignedBy(c_, comment_);
    const std::vector<PublicKey> ab = {KeyOf(a_), KeyOf(b_)};
    EXPECT_EQ(Count(byA, ab), 1u);
    EXPECT_EQ(Count(byA + byB, ab), 2u);
    EXPECT_EQ(Count(byB + byA + byC, ab), 2u);  // c is not among the keys asked
    EXPECT_EQ(Count(byC, ab), 0u);
    // One key's signature twice, or two signatures by one key, is one key.
    EXPECT_EQ(Count(byA + byA, ab), 1u);
    EXPECT_EQ(Count(byA + SignedBy(a_, comment_ + "\tnote:again"), ab), 1u);
    // Empty lines may end the file, as an editor leaves them.
    EXPECT_EQ(Count(byA + byB + "\n\n", ab), 2u);
    // CR LF line ends, as a Windows tool may write them.
    std::string crlf;
    for (const char c : byA + byB) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(Count(crlf, ab), 2u);
}

TEST_F(SignatureCountTest, ASignatureCountsOnlyWithEveryFieldAskedFor) {
    const std::vector<PublicKey> a = {KeyOf(a_)};
    const struct {
        const char* comment;
        std::size_t count;
    } rows[] = {
        {"file:update_root\tversion:2", 1},
        {"version:2\tfile:update_root\thashed", 1},
        {"file:update_root", 0},                       // no version
        {"file:update_root\tversion:3", 0},            // another version
        {"file:update_root\tversion:2\tversion:3", 0}, // a second version naming another
        {"file:update_index\tversion:2", 0},           // another file
        {"file:update_root version:2", 0},             // a space is not a field's end
        {"note:version:2\tfile:update_root", 0},       // only inside another field
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Count(SignedBy(a_, row.comment), a), row.count) << row.comment;
    }
}

TEST_F(SignatureCountTest, ASignatureThatDoesNotVerifyCountsForNothing) {
    const std::string byA = SignedBy(a_, comment_);
    const std::string byB = SignedBy(b_, comment_);
    const std::vector<PublicKey> ab = {KeyOf(a_), KeyOf(b_)};
    // b's signature with its key id changed to a's: it claims a and verifies for nobody.
    std::string forged = RewriteBase64Line(byB, 1, [&](std::string& bytes) {
        const std::string idOfA = DecodeBase64(Lines(byA)[1]).substr(2, 8);
        bytes.replace(2, 8, idOfA);
    });
    EXPECT_EQ(Count(forged, ab), 0u);
    EXPECT_EQ(Count(forged + byB, ab), 1u);
    // a's signature of other text.
    WriteFile(file_, "vlto-root 1\nversion 3\n");
    const std::string otherText = SignedBy(a_, comment_);
    EXPECT_EQ(Count(otherText + byB, ab), 1u);
    // A trusted comment changed after signing fails its global signature.
    EXPECT_EQ(Count(ReplaceLine(byA, 2, "trusted comment: file:update_root\tversion:2") + byB, ab),
              1u);
}

TEST_F(SignatureCountTest, SignaturesThatAreNotWholeFilesAreRefused) {
    const std::string byA = SignedBy(a_, comment_);
    const std::string byB = SignedBy(b_, comment_);
    const std::vector<PublicKey> ab = {KeyOf(a_), KeyOf(b_)};
    std::vector<std::string> threeLines = Lines(byB);
    threeLines.pop_back();
    const std::string rows[] = {
        "",
        "\n",
        byA + JoinLines(threeLines),                      // the second cut short
        byA + "\n" + byB,                                 // an empty line between two
        byA + "garbage\n",                                // a line after the last
        ReplaceLine(byA, 1, "not base64") + byB,          // one broken among good ones
        byA + ReplaceLine(byB, 2, "comment: not trusted"),
    };
    for (const std::string& text : rows) EXPECT_EQ(Count(text, ab), SIZE_MAX) << text;
}

}  // namespace
}  // namespace vlto::update
