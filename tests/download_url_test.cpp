// The URL each entry is requested from, as the request carries it.

#include "update/download_url.hpp"
#include "support/named_cases.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vlto::update {
namespace {

// A wide string holding the given code points in the form this platform's wchar_t
// holds them: as UTF-16 units where it is 16 bits wide, as the code points otherwise.
std::wstring Wide(const std::u32string& points) {
    std::wstring text;
    for (char32_t point : points) {
        if (sizeof(wchar_t) == 2 && point >= 0x10000) {
            text += static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10));
            text += static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            text += static_cast<wchar_t>(point);
        }
    }
    return text;
}

// Raw 16-bit units, surrogates included, whatever the width of wchar_t.
std::wstring Units(std::initializer_list<unsigned> units) {
    std::wstring text;
    for (unsigned unit : units) text += static_cast<wchar_t>(unit);
    return text;
}

struct UrlCase {
    const char* name;
    std::wstring base;
    std::wstring entry;
    std::string url;
};

VLTO_PRINTS_ITS_NAME(UrlCase)

const std::wstring kBase = L"http://127.0.0.1:8080/files/";

const UrlCase kCases[] = {
    {"PlainEntry", kBase, L"Ostrivan.exe", "http://127.0.0.1:8080/files/Ostrivan.exe"},
    {"NothingInserted", L"http://host/files", L"app.exe", "http://host/filesapp.exe"},
    {"EmptyEntry", kBase, L"", "http://127.0.0.1:8080/files/"},
    {"BothEmpty", L"", L"", ""},
    {"BackslashBecomesSlash", kBase, L"data\\levels\\1.dat",
     "http://127.0.0.1:8080/files/data/levels/1.dat"},
    {"SlashKept", kBase, L"data/levels\\1.dat", "http://127.0.0.1:8080/files/data/levels/1.dat"},
    {"BackslashInBase", L"http://host\\files\\", L"a.dat", "http://host/files/a.dat"},
    {"Space", kBase, L"my file.dat", "http://127.0.0.1:8080/files/my%20file.dat"},
    {"SpaceInBase", L"http://host/my files/", L"a b", "http://host/my%20files/a%20b"},
    {"ControlCharacters", L"", Units({0x01, 0x09, 0x0A, 0x0D, 0x1F, 0x7F}),
     "%01%09%0A%0D%1F%7F"},
    {"NulUnit", L"", Units({'a', 0x00, 'b'}), "a%00b"},
    // In an entry, these would name another resource or another file: each is the file
    // name's own byte, encoded.
    {"QueryFragmentAndEscapeInAnEntry", kBase, L"a%20b?x=1&y=2#frag",
     "http://127.0.0.1:8080/files/a%2520b%3Fx%3D1%26y%3D2%23frag"},
    {"PrintableAsciiInAnEntry", L"", L"!\"#$%&'()*+,-./:;<=>?@[]^_`{|}~",
     "%21%22%23%24%25%26%27%28%29%2A%2B%2C-./%3A%3B%3C%3D%3E%3F%40%5B%5D%5E_%60%7B%7C%7D~"},
    {"UnreservedPass", L"", L"AZaz09-._~/", "AZaz09-._~/"},
    {"DotSegmentsStayAsTheyAre", kBase, L"./a/../b", "http://127.0.0.1:8080/files/./a/../b"},
    // The base URL is the vendor's: its query, port and escapes are its own.
    {"BaseKeepsItsQueryAndEscapes", L"http://host:81/get?file=", L"a#b",
     "http://host:81/get?file=a%23b"},
    {"BaseKeepsItsEscapes", L"http://host/my%20app/", L"a b", "http://host/my%20app/a%20b"},
    {"FileBaseKeepsItsForm", L"file:///C:/app/", L"a b%.dat", "file:///C:/app/a%20b%25.dat"},
    {"Latin", kBase, Wide(U"caf\u00E9.dat"), "http://127.0.0.1:8080/files/caf%C3%A9.dat"},
    {"Cyrillic", L"", Wide(U"\u0434\u0430\u043D\u043D\u044B\u0435"),
     "%D0%B4%D0%B0%D0%BD%D0%BD%D1%8B%D0%B5"},
    {"Cjk", L"", Wide(U"\u4E1A"), "%E4%B8%9A"},
    {"TwoByteBounds", L"", Wide(U"\u0080\u07FF"), "%C2%80%DF%BF"},
    {"ThreeByteBounds", L"", Wide(U"\u0800\uFFFF"), "%E0%A0%80%EF%BF%BF"},
    {"FourByteBounds", L"", Wide(U"\U00010000\U0010FFFF"), "%F0%90%80%80%F4%8F%BF%BF"},
    {"Emoji", L"", Wide(U"\U0001F600"), "%F0%9F%98%80"},
    // A pair given as two units, as the manifest reader hands them over on Windows.
    {"SurrogatePairUnits", L"", Units({0xD83D, 0xDE00}), "%F0%9F%98%80"},
    {"PairAcrossBaseAndEntry", Units({'/', 0xD83D}), Units({0xDE00, 'x'}), "/%F0%9F%98%80x"},
    {"LoneHighSurrogate", L"", Units({'a', 0xD83D, 'b'}), "a%EF%BF%BDb"},
    {"LoneHighSurrogateAtEnd", L"", Units({'a', 0xD800}), "a%EF%BF%BD"},
    {"LoneLowSurrogate", L"", Units({0xDC00, 'b'}), "%EF%BF%BDb"},
    {"LowBeforeHigh", L"", Units({0xDE00, 0xD83D}), "%EF%BF%BD%EF%BF%BD"},
    {"TwoHighsThenLow", L"", Units({0xD83D, 0xD83D, 0xDE00}), "%EF%BF%BD%F0%9F%98%80"},
    {"Mixed", L"https://example.invalid/app/",
     Wide(U"\u0434\u0430\u043D\u043D\u044B\u0435\\my \u4E1A.dat"),
     "https://example.invalid/app/%D0%B4%D0%B0%D0%BD%D0%BD%D1%8B%D0%B5/my%20%E4%B8%9A.dat"},
};

class DownloadUrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(DownloadUrlTable, Encodes) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(c.url, DownloadUrl(c.base, c.entry));
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadUrlTable, ::testing::ValuesIn(kCases), test::CaseName());

// Where wchar_t holds code points, a value beyond Unicode can reach the function too.
TEST(DownloadUrl, ValueBeyondUnicode) {
    if (sizeof(wchar_t) < 4) GTEST_SKIP() << "wchar_t holds 16-bit units here";
    std::wstring text = L"a";
    text += static_cast<wchar_t>(0x110000);
    text += static_cast<wchar_t>(-1);
    EXPECT_EQ("a%EF%BF%BD%EF%BF%BD", DownloadUrl(L"", text));
}

// ---------------------------------------------------------------------------------------
// Which base URLs may name the download server

struct BaseUrlCase {
    const char* name;
    std::wstring base;
    bool allowed;
};

VLTO_PRINTS_ITS_NAME(BaseUrlCase)

const BaseUrlCase kBaseUrlCases[] = {
    // http and https, the scheme in any case.
    {"Http", L"http://127.0.0.1:8080/files/", true},
    {"Https", L"https://downloads.example.com/ostrivan/2.0/", true},
    {"HttpUpperCase", L"HTTP://HOST/", true},
    {"HttpsMixedCase", L"hTtPs://host/", true},
    {"HttpWithBackslashes", L"http:\\\\host\\files\\", true},  // sent as http://host/files/
    {"HttpWithoutSlashes", L"http:host/files/", false},
    {"HttpOneSlash", L"http:/host/files/", false},
    {"HttpsWithoutColon", L"https//host/", false},
    {"SchemeAlone", L"http", false},
    // file: URLs of this machine.
    {"FileEmptyHost", L"file:///tmp/release/", true},
    {"FileWindowsDrive", L"file:///C:/release/", true},
    {"FileLocalhost", L"file://localhost/tmp/release/", true},
    {"FileLocalhostUpperCase", L"FILE://LOCALHOST/C:/release/", true},
    {"FileOneSlash", L"file:/tmp/release/", true},
    {"FileNoSlash", L"file:C:/release/", true},
    {"FileBackslashPath", L"file:///C:\\release\\", true},
    {"FileEscapedSpace", L"file:///C:/My%20Release/", true},
    {"FilePercentThatEscapesNothing", L"file:///tmp/100%/", true},
    // file: URLs that name a network share, however they are written.
    {"FileHost", L"file://server/share/", false},
    {"FileIpHost", L"file://127.0.0.1/share/", false},
    {"FileHostLikeLocalhost", L"file://localhost.example/share/", false},
    {"FileUserAtLocalhost", L"file://user@localhost/share/", false},
    {"FileDriveAsHost", L"file://C:/release/", false},
    {"FileFourSlashes", L"file:////server/share/", false},
    {"FileFiveSlashes", L"file://///server/share/", false},
    {"FileSlashesThenBackslashes", L"file://\\\\server\\share\\", false},
    {"FileBackslashesOnly", L"file:\\\\\\\\server\\share\\", false},
    {"FileTwoBackslashes", L"file:\\\\server\\share\\", false},  // file://server/share/
    {"FileLocalhostThenUnc", L"file://localhost//server/share/", false},
    {"FileEscapedBackslashes", L"file:///%5C%5Cserver/share/", false},
    {"FileEscapedLowerCase", L"file:///%5c%5cserver/share/", false},
    {"FileEscapedSlashes", L"file:%2F%2Fserver/share/", false},
    {"FileEscapedHost", L"file://%5C%5Cserver/share/", false},
    {"FileDevicePath", L"file:///\\\\?\\UNC\\server\\share\\", false},
    {"FileDotDevice", L"file:///\\\\.\\pipe\\x", false},
    // file: URLs to which the first entry would add a host or a share.
    {"FileNothingAfterTheScheme", L"file:", false},
    {"FileRootOnly", L"file:///", false},
    {"FileOneSlashOnly", L"file:/", false},
    {"FileTwoSlashesOnly", L"file://", false},
    {"FileLocalhostWithoutPath", L"file://localhost", false},
    {"FileLocalhostRootOnly", L"file://localhost/", false},
    {"FileEscapedNul", L"file:///tmp/x%00/", false},
    // Plain paths, other schemes, nothing at all.
    {"WindowsPath", L"Z:\\release\\", false},
    {"UncPath", L"\\\\host\\share\\", false},
    {"PosixPath", L"/tmp/x", false},
    {"RelativePath", L"release/", false},
    {"Ftp", L"ftp://host/files/", false},
    {"JavaScript", L"javascript:alert(1)//", false},
    {"Ldap", L"ldap://host/", false},
    {"Smb", L"smb://host/share/", false},
    {"Data", L"data:text/plain,x", false},
    {"SchemeLookAlike", L"httpx://host/", false},
    {"LeadingSpace", L" http://host/", false},
    {"Empty", L"", false},
    {"ControlCharacter", L"http://host/\x01/", false},
    {"LineFeedInFile", L"file:///tmp/\n/", false},
    {"TabAfterFileScheme", L"file:/\t/server/share/", false},
};

class BaseUrlTable : public ::testing::TestWithParam<BaseUrlCase> {};

TEST_P(BaseUrlTable, IsAllowedOrRefused) {
    const BaseUrlCase& c = GetParam();
    EXPECT_EQ(IsAllowedBaseUrl(c.base), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(Cases, BaseUrlTable, ::testing::ValuesIn(kBaseUrlCases), test::CaseName());

// Whatever entry follows an allowed file: URL, the download URL stays on this machine:
// an entry that begins with separators, escaped or not, names no host or share.
TEST(BaseUrl, NoEntryTurnsAnAllowedFileUrlIntoAShare) {
    for (const std::wstring base : {L"file:///C:/release/", L"file://localhost/tmp/", L"file:/tmp",
                                    L"file:C:"}) {
        ASSERT_TRUE(IsAllowedBaseUrl(base)) << DownloadUrl(base, L"");
        for (const std::wstring entry : {L"\\\\server\\share\\x", L"//server/share/x",
                                         L"%5C%5Cserver/x", L"/server/x"}) {
            const std::string url = DownloadUrl(base, entry);
            EXPECT_TRUE(IsAllowedBaseUrl(std::wstring(url.begin(), url.end()))) << url;
        }
    }
}

}  // namespace
}  // namespace vlto::update
