#include "manifest_writer.hpp"
#include "support/named_cases.hpp"

#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace vlto::manifest {
namespace {

using namespace std::string_literals;

// A vector type of its own, so that saving it through a pointer somewhere in this program
// makes Boost track it (and write an object number) without touching the plain vector.
template <class T>
struct TrackedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = TrackedAllocator<U>;
    };
    TrackedAllocator() = default;
    template <class U>
    TrackedAllocator(const TrackedAllocator<U>&) {}
};
using TrackedList = std::vector<std::wstring, TrackedAllocator<std::wstring>>;

template <class List>
std::string NativeArchive(const List& list) {
    std::ostringstream out;
    {
        boost::archive::text_oarchive archive(out);
        archive << list;
        // Never run; its presence in the program is what marks the type as saved through
        // a pointer. Only the tracked type may have it, or every list would be tracked.
        if constexpr (std::is_same_v<List, TrackedList>) {
            if (out.tellp() < 0) {
                const List* pointer = &list;
                archive << pointer;
            }
        }
    }
    return out.str();
}

// Here wchar_t is 32 bits wide, so the native archive stores four bytes a character where
// the application stores two. For ASCII strings the two differ only in that; shrinking
// each string's data leaves what must match: every number, space and line end.
std::string AsSixteenBit(std::string native, const std::vector<std::wstring>& strings) {
    std::size_t from = 0;
    for (const std::wstring& text : strings) {
        const std::string wide(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
        std::string narrow;
        for (wchar_t c : text) narrow += {static_cast<char>(c), '\0'};
        const std::string field = " " + std::to_string(text.size()) + " ";
        const std::size_t at = native.find(field + wide, from);
        if (at == std::string::npos) return "string not found in the native archive";
        native.replace(at + field.size(), wide.size(), narrow);
        from = at + field.size() + narrow.size();
    }
    return native;
}

std::string WithCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

const std::vector<std::wstring> kAscii{L"http://h/r/", L"a b.txt", L"", L"dir\\x.exe", L"d/y"};

std::vector<std::u16string> Units(const std::vector<std::wstring>& strings) {
    std::vector<std::u16string> units;
    for (const std::wstring& text : strings) units.push_back(Utf16FromWide(text));
    return units;
}

TEST(ManifestBytesAgainstBoost, UntrackedListMatchesTextOarchive) {
    if (sizeof(wchar_t) != 4) GTEST_SKIP() << "compares against a 32-bit wchar_t archive";
    const std::string native = NativeArchive(kAscii);
    ManifestLayout binary;
    binary.textMode = false;
    EXPECT_EQ(ManifestBytes(Units(kAscii), binary), AsSixteenBit(native, kAscii));
    EXPECT_EQ(ManifestBytes(Units(kAscii)), WithCrLf(AsSixteenBit(native, kAscii)));
}

TEST(ManifestBytesAgainstBoost, TrackedListMatchesTextOarchive) {
    if (sizeof(wchar_t) != 4) GTEST_SKIP() << "compares against a 32-bit wchar_t archive";
    const TrackedList tracked(kAscii.begin(), kAscii.end());
    const std::string native = NativeArchive(tracked);
    ManifestLayout layout;
    layout.tracked = true;
    layout.objectNumber = 0;
    EXPECT_EQ(ManifestBytes(Units(kAscii), layout), WithCrLf(AsSixteenBit(native, kAscii)));
}

TEST(ManifestBytes, ExactBytesOfASmallManifest) {
    EXPECT_EQ(ManifestBytes({u"u", u"业", u"ഊ"}),
              "22 serialization::archive 18 0 0 3 0 1 u\0 1 \x1A\x4E 1 \x0D\x0A\x0D\r\n"s);
    ManifestLayout old;
    old.archiveVersion = 3;
    EXPECT_EQ(ManifestBytes({u"u"}, old), "22 serialization::archive 3 0 0 1 1 u\0\r\n"s);
    ManifestLayout tracked;
    tracked.tracked = true;
    tracked.classVersion = 2;
    tracked.objectNumber = 5;
    tracked.itemVersion = 1;
    EXPECT_EQ(ManifestBytes({u"u"}, tracked), "22 serialization::archive 18 1 2\r\n5 1 1 1 u\0\r\n"s);
    EXPECT_EQ(ManifestBytes({}), "22 serialization::archive 18 0 0 0 0\r\n");
}

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

VLTO_PRINTS_ITS_NAME(Utf8Case)

class Utf16FromUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf16FromUtf8Test, Decodes) {
    EXPECT_EQ(Utf16FromUtf8(GetParam().utf8), GetParam().utf16);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16FromUtf8Test,
    ::testing::Values(Utf8Case{"Ascii", "a\\b/c", u"a\\b/c"},
                      Utf8Case{"TwoBytes", "\xC3\xA9", u"\u00E9"},
                      Utf8Case{"ThreeBytes", "\xE4\xB8\x9A\xE0\xB4\x8A", u"\u4E1A\u0D0A"},
                      Utf8Case{"FourBytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
                      Utf8Case{"ZeroByte", "a\0b"s, u"a\0b"s},
                      Utf8Case{"StrayContinuation", "\x80z", u"\xFFFDz"},
                      Utf8Case{"Overlong", "\xC0\x80", u"\xFFFD\xFFFD"},
                      Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\xFFFD"},
                      Utf8Case{"BeyondU10FFFF", "\xF4\x90\x80\x80", u"\xFFFD"},
                      Utf8Case{"CutShort", "\xE4\xB8", u"\xFFFD"},
                      Utf8Case{"BrokenByALeadByte", "\xE4\xB8" "a", u"\xFFFD" "a"}),
    test::CaseName());

TEST(Utf16FromWide, KeepsTheBasicPlaneAndSplitsTheRest) {
    EXPECT_EQ(Utf16FromWide(L"a业ഊ"), u"a业ഊ");
    EXPECT_EQ(Utf16FromWide(L"😀"), u"\xD83D\xDE00");
}

}  // namespace
}  // namespace vlto::manifest
