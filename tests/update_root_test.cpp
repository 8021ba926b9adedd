// The root's text: its lines in their one order, the bounds on keys and thresholds, and
// each way a root can be wrong.

#include "update/update_root.hpp"

#include "support/named_cases.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

namespace vlto::update {
namespace {

// The base64 key line of a made-up key: "Ed", the id, the key; `id` and `fill` make each
// one different.
std::string KeyLine(unsigned char id, unsigned char fill, const char* algorithm = "Ed") {
    // Two bytes of algorithm, eight of id and 32 of key make 42. As 42 is a multiple of three, the
    // base64 is 56 characters with no '=' padding, so the KeyCutShort row can drop four characters
    // and still leave well-formed base64, of 39 bytes: only the length is wrong.
    unsigned char raw[42];
    raw[0] = static_cast<unsigned char>(algorithm[0]);
    raw[1] = static_cast<unsigned char>(algorithm[1]);
    // The id counts up from `id` and the key from `fill`, wrapping at 256, so two lines differ in
    // either part exactly when its starting byte differs. KeyLine(1, 77) shares its id with
    // KeyLine(1, 1) but not its key.
    for (int i = 0; i < 8; ++i) raw[2 + i] = static_cast<unsigned char>(id + i);
    for (int i = 0; i < 32; ++i) raw[10 + i] = static_cast<unsigned char>(fill + i);
    // The length macro counts the terminating NUL, which the conversion to std::string on return
    // relies on.
    char text[sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    return text;
}

// The cases below edit these lines by index: 2 is the expiry, 3 the threshold, 4 to 6 the root
// keys, 7 the release threshold, 8 the release key and 9 the floor. A line added or moved here
// changes what those edits hit.
std::vector<std::string> ValidLines() {
    return {"vlto-root 1",
            "version 3",
            "expires 20301231235959",
            "threshold 2",
            "key " + KeyLine(1, 1),
            "key " + KeyLine(2, 2),
            "key " + KeyLine(3, 3),
            "release-threshold 1",
            "release-key " + KeyLine(9, 9),
            "floor 20261221031500"};
}

// The last line gets its LF too, which the parser insists on. An empty string at the end of the
// list therefore becomes a second LF closing the text.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(UpdateRootTest, ReadsEveryField) {
    UpdateRoot root;
    std::string problem;
    ASSERT_TRUE(ParseUpdateRoot(Joined(ValidLines()), root, problem)) << problem;
    EXPECT_EQ(root.version, 3u);
    ASSERT_TRUE(root.expires.has_value());
    EXPECT_EQ(*root.expires, 20301231235959ULL);
    EXPECT_EQ(root.threshold, 2u);
    ASSERT_EQ(root.keys.size(), 3u);
    // The second key line is KeyLine(2, 2), so a first byte of 2 in both parts shows that the keys
    // keep the order of their lines and that id and key are split at the right byte.
    EXPECT_EQ(root.keys[1].keyId[0], 2);
    EXPECT_EQ(root.keys[1].key[0], 2);
    EXPECT_EQ(root.releaseThreshold, 1u);
    ASSERT_EQ(root.releaseKeys.size(), 1u);
    EXPECT_EQ(root.floor, 20261221031500ULL);
    // The writer gives back the very text.
    EXPECT_EQ(UpdateRootText(root), Joined(ValidLines()));
}

struct RootCase {
    const char* name;
    std::function<void(std::vector<std::string>&)> change;
    const char* problem;  // a part of the reason given; nullptr: the root is valid
};
VLTO_PRINTS_ITS_NAME(RootCase)

class UpdateRootCases : public ::testing::TestWithParam<RootCase> {};

// Each row edits its own fresh copy of the valid lines, so a refusal comes from that edit.
// Matching a part of the reason keeps a row from passing because the text was refused for
// something else.
TEST_P(UpdateRootCases, JudgesTheText) {
    std::vector<std::string> lines = ValidLines();
    GetParam().change(lines);
    UpdateRoot root;
    std::string problem;
    const bool parsed = ParseUpdateRoot(Joined(lines), root, problem);
    if (GetParam().problem == nullptr) {
        EXPECT_TRUE(parsed) << problem;
    } else {
        EXPECT_FALSE(parsed);
        EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
    }
}

using Lines = std::vector<std::string>;
void Erase(Lines& lines, std::size_t at) { lines.erase(lines.begin() + static_cast<long>(at)); }
// `at` may equal the size, which appends; Erase needs an existing index.
void Insert(Lines& lines, std::size_t at, const std::string& line) {
    lines.insert(lines.begin() + static_cast<long>(at), line);
}

// Misplaced lines are reported by what was expected where they stand. With expiry and threshold
// swapped, the absent optional expiry is passed over, the threshold is read, and the expiry then
// stands where a key must: "no key line". Thresholds fail in two ways: 17 is outside the range
// itself, while 4 is within it but exceeds the three keys listed.
INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateRootCases,
    ::testing::Values(
        RootCase{"WithoutExpires", [](Lines& l) { Erase(l, 2); }, nullptr},
        RootCase{"SixteenRootKeys",
                 [](Lines& l) {
                     // Thirteen added to the three present make sixteen. The ids start at 40, 50
                     // and so on up to 160, and the fills at 4 to 16, so none repeats an existing
                     // id or key.
                     for (unsigned char i = 4; i <= 16; ++i) Insert(l, 4, "key " + KeyLine(i * 10, i));
                 },
                 nullptr},
        RootCase{"SeventeenRootKeys",
                 [](Lines& l) {
                     // One more turn than the row above: 3 + 14 = 17.
                     for (unsigned char i = 4; i <= 17; ++i) Insert(l, 4, "key " + KeyLine(i * 10, i));
                 },
                 "more than 16 key lines"},
        RootCase{"FourReleaseKeys",
                 [](Lines& l) {
                     // Fills 1 to 3 repeat the key bytes of the root keys under other ids, and the
                     // root is still valid: duplicates count only within one role.
                     for (unsigned char i = 1; i <= 3; ++i)
                         Insert(l, 8, "release-key " + KeyLine(100 + i * 10, i));
                     // The insertions at 8 leave index 7 in place. Four is the largest release
                     // threshold, and here it equals the number of keys.
                     l[7] = "release-threshold 4";
                 },
                 nullptr},
        RootCase{"FiveReleaseKeys",
                 [](Lines& l) {
                     for (unsigned char i = 1; i <= 4; ++i)
                         Insert(l, 8, "release-key " + KeyLine(100 + i * 10, i));
                 },
                 "more than 4 release-key lines"},
        RootCase{"NoRootKey", [](Lines& l) { l.erase(l.begin() + 4, l.begin() + 7); l[3] = "threshold 1"; },
                 "no key line"},
        RootCase{"NoReleaseKey", [](Lines& l) { Erase(l, 8); }, "no release-key line"},
        RootCase{"ThresholdZero", [](Lines& l) { l[3] = "threshold 0"; }, "threshold K"},
        RootCase{"ThresholdSeventeen", [](Lines& l) { l[3] = "threshold 17"; }, "threshold K"},
        RootCase{"ThresholdAboveItsKeys", [](Lines& l) { l[3] = "threshold 4"; },
                 "more than the 3 keys"},
        RootCase{"ReleaseThresholdZero", [](Lines& l) { l[7] = "release-threshold 0"; },
                 "release-threshold K"},
        RootCase{"ReleaseThresholdFive", [](Lines& l) { l[7] = "release-threshold 5"; },
                 "release-threshold K"},
        RootCase{"ReleaseThresholdAboveItsKeys", [](Lines& l) { l[7] = "release-threshold 2"; },
                 "more than the 1 release keys"},
        RootCase{"OneKeyTwice", [](Lines& l) { l[5] = l[4]; }, "listed twice"},
        RootCase{"OneKeyIdForTwoKeys", [](Lines& l) { l[5] = "key " + KeyLine(1, 77); },
                 "listed twice"},
        RootCase{"OneKeyUnderTwoIds", [](Lines& l) { l[5] = "key " + KeyLine(77, 1); },
                 "listed twice"},
        RootCase{"OneReleaseKeyTwice",
                 [](Lines& l) { Insert(l, 8, l[8]); }, "listed twice"},
        // Root 0 has one key for both roles; a root may do the same.
        RootCase{"RootKeyAlsoReleaseKey", [](Lines& l) { l[8] = "release-" + l[4]; }, nullptr},
        RootCase{"KeyOfAnotherAlgorithm", [](Lines& l) { l[4] = "key " + KeyLine(1, 1, "ED"); },
                 "not the base64"},
        RootCase{"KeyCutShort", [](Lines& l) { l[4].resize(l[4].size() - 4); }, "not the base64"},
        RootCase{"KeyWithAByteOutsideAscii", [](Lines& l) { l[4][40] = '\xBE'; }, "not the base64"},
        RootCase{"KeyWithATrailingSpace", [](Lines& l) { l[4] += " "; }, "not the base64"},
        RootCase{"OtherHeader", [](Lines& l) { l[0] = "vlto-root 2"; }, "line 1"},
        RootCase{"VersionZero", [](Lines& l) { l[1] = "version 0"; }, "version N"},
        RootCase{"VersionWithALeadingZero", [](Lines& l) { l[1] = "version 03"; }, "version N"},
        RootCase{"VersionAbove64Bits", [](Lines& l) { l[1] = "version 18446744073709551616"; },
                 "version N"},
        RootCase{"LargestVersion", [](Lines& l) { l[1] = "version 18446744073709551615"; }, nullptr},
        RootCase{"ExpiresNotADate", [](Lines& l) { l[2] = "expires 20300230000000"; }, "expires"},
        RootCase{"ExpiresAfterThreshold", [](Lines& l) { std::swap(l[2], l[3]); }, "no key line"},
        RootCase{"KeysAfterReleaseKeys",
                 [](Lines& l) { std::string k = l[6]; Erase(l, 6); Insert(l, 8, k); },
                 "'floor S'"},
        RootCase{"NoFloor", [](Lines& l) { l.pop_back(); }, "floor S"},
        RootCase{"FloorAbove64Bits", [](Lines& l) { l[9] = "floor 18446744073709551616"; }, "floor S"},
        RootCase{"ALineAfterTheFloor", [](Lines& l) { l.push_back("note hello"); },
                 "follows the floor line"},
        RootCase{"AnEmptyLineAtTheEnd", [](Lines& l) { l.push_back(""); }, "follows the floor line"},
        RootCase{"CarriageReturns", [](Lines& l) { for (auto& line : l) line += "\r"; },
                 "LF alone"},
        RootCase{"TwoSpaces", [](Lines& l) { l[3] = "threshold  2"; }, "threshold K"}),
    test::CaseName());

// The floor line still has all its digits here, yet the text is refused: without the final LF, a
// cut inside the last number could pass for a smaller floor.
TEST(UpdateRootTest, RefusesTextWithoutItsLastLineEnd) {
    std::string text = Joined(ValidLines());
    text.pop_back();
    UpdateRoot root;
    std::string problem;
    EXPECT_FALSE(ParseUpdateRoot(text, root, problem));
    EXPECT_FALSE(ParseUpdateRoot("", root, problem));
}

TEST(UpdateRootTest, RefusesTextAbove64KiB) {
    // Sixteen keys are far below the bound; only padding takes a root there.
    std::string text = Joined(ValidLines());
    UpdateRoot root;
    std::string problem;
    ASSERT_TRUE(ParseUpdateRoot(text, root, problem));
    // The zeros go before the final LF, lengthening the floor number while the text still ends
    // properly. That number no longer fits 64 bits either, so expecting the size as the reason
    // also checks that the bound is judged first.
    text.insert(text.size() - 1, std::string(kMaxRootBytes, '0'));
    EXPECT_FALSE(ParseUpdateRoot(text, root, problem));
    EXPECT_NE(problem.find("64 KiB"), std::string::npos) << problem;
}

// Version 0 cannot come from a text, as the VersionZero row shows; such a root is built from a
// bare key line, without the "key " prefix.
TEST(UpdateRootTest, RootZeroIsTheOneKeyInBothRoles) {
    PublicKey key;
    ASSERT_TRUE(ParsePublicKeyLine(KeyLine(5, 5), key));
    const UpdateRoot root = RootFromKey(key);
    EXPECT_EQ(root.version, 0u);
    EXPECT_EQ(root.threshold, 1u);
    EXPECT_EQ(root.releaseThreshold, 1u);
    // A floor of zero and no expiry mean that a root made from a key alone sets neither limit.
    EXPECT_EQ(root.floor, 0u);
    EXPECT_FALSE(root.expires.has_value());
    ASSERT_EQ(root.keys.size(), 1u);
    EXPECT_TRUE(root.ListsReleaseKey(key));
}

}  // namespace
}  // namespace vlto::update
