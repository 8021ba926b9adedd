// How an entry of the manifest becomes a path under the application directory.

#include "update/entry_path.hpp"

#include "platform/platform.hpp"
#include "support/named_cases.hpp"

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vlto::update {
namespace {

namespace fs = boost::filesystem;

struct EntryCase {
    const char* name;
    std::wstring entry;
    bool acceptable;
    std::vector<std::wstring> elements;  // what EntryPath is made of, in order
};

VLTO_PRINTS_ITS_NAME(EntryCase)

const EntryCase kCases[] = {
    {"PlainName", L"Ostrivan.exe", true, {L"Ostrivan.exe"}},
    {"Backslash", L"data\\levels\\1.dat", true, {L"data", L"levels", L"1.dat"}},
    {"Slash", L"data/levels/1.dat", true, {L"data", L"levels", L"1.dat"}},
    {"MixedSeparators", L"data\\levels/1.dat", true, {L"data", L"levels", L"1.dat"}},
    // A leading separator must not make the path absolute, nor a doubled one reach a
    // network share on Windows.
    {"LeadingSeparators", L"\\\\server\\share/x.dat", true, {L"server", L"share", L"x.dat"}},
    {"LeadingSlash", L"/etc/passwd", true, {L"etc", L"passwd"}},
    {"DoubledSeparators", L"data//\\levels", true, {L"data", L"levels"}},
    {"TrailingSeparator", L"data\\", true, {L"data"}},
    {"Empty", L"", false, {}},
    {"OnlySeparators", L"\\/\\", false, {}},
    {"ParentAlone", L"..", false, {L".."}},
    {"ParentFirstBackslash", L"..\\x.dat", false, {L"..", L"x.dat"}},
    {"ParentFirstSlash", L"../x.dat", false, {L"..", L"x.dat"}},
    {"ParentInside", L"data\\..\\..\\x.dat", false, {L"data", L"..", L"..", L"x.dat"}},
    {"ParentAfterSlash", L"data/../x.dat", false, {L"data", L"..", L"x.dat"}},
    {"ParentLast", L"data/..", false, {L"data", L".."}},
    {"ParentBehindDoubledSeparator", L"data\\\\..", false, {L"data", L".."}},
    {"DotsInName", L"a..b\\...\\..c", true, {L"a..b", L"...", L"..c"}},
    {"CurrentDirectory", L".\\x.dat", true, {L".", L"x.dat"}},
    {"Cyrillic", L"\u0434\u0430\u043D\u043D\u044B\u0435\\\u0444\u0430\u0439\u043B.dat", true,
     {L"\u0434\u0430\u043D\u043D\u044B\u0435", L"\u0444\u0430\u0439\u043B.dat"}},
    {"Chinese", L"\u6570\u636E/\u4E1A.dat", true, {L"\u6570\u636E", L"\u4E1A.dat"}},
    {"Spaces", L"my data\\my file.dat", true, {L"my data", L"my file.dat"}},
};

class EntryPathTable : public ::testing::TestWithParam<EntryCase> {
protected:
    static void SetUpTestSuite() { platform::InitializePaths(); }
};

TEST_P(EntryPathTable, Acceptable) {
    EXPECT_EQ(GetParam().acceptable, IsAcceptableEntry(GetParam().entry));
}

TEST_P(EntryPathTable, PathAndName) {
    const EntryCase& c = GetParam();
    const fs::path path = EntryPath(c.entry);
    std::vector<std::wstring> elements;
    for (const fs::path& element : path) elements.push_back(element.wstring());
    EXPECT_EQ(c.elements, elements);
    EXPECT_TRUE(path.is_relative());

    fs::path expected;
    for (const std::wstring& element : c.elements) expected /= element;
    EXPECT_EQ(expected.native(), path.native());
}

INSTANTIATE_TEST_SUITE_P(Cases, EntryPathTable, ::testing::ValuesIn(kCases), test::CaseName());

// The index lists an entry by its own text, with `\` taken as `/` and nothing else
// changed: no element is dropped or merged, so `a//b` and `a/b` are different lines.
TEST(EntryPath, IndexPathKeepsTheEntryButItsSeparators) {
    const struct {
        std::wstring entry;
        bool listable;
        std::string indexPath;
    } cases[] = {
        {L"a.txt", true, "a.txt"},
        {L"lang\\fr\\strings.dat", true, "lang/fr/strings.dat"},
        {L"lang/fr\\strings.dat", true, "lang/fr/strings.dat"},
        {L"a//b", true, "a//b"},
        {L"Data/Caf\u00e9.txt", true, "Data/Caf\xc3\xa9.txt"},
        {L"\U0001F600.txt", true, "\xf0\x9f\x98\x80.txt"},
        {std::wstring(1, static_cast<wchar_t>(0xD800)) + L".txt", false, ""},
    };
    for (const auto& c : cases) {
        std::string path;
        EXPECT_EQ(EntryIndexPath(c.entry, path), c.listable) << c.indexPath;
        if (c.listable) EXPECT_EQ(path, c.indexPath);
    }
}

// Joined under a directory, the entry names a file inside it, in the platform's form.
TEST(EntryPath, JoinsUnderDirectory) {
    platform::InitializePaths();
    const fs::path directory = fs::path("app");
    EXPECT_EQ((directory / "data" / "1.dat").native(),
              (directory / EntryPath(L"\\data/1.dat")).native());
}

// The updater's own files are refused as entries, however the entry spells them, with the
// forms derived from them and the short names Windows may resolve to them; a name that only
// looks like one, and the trusted key, are not.
TEST(EntryPath, NamesOfTheUpdatersOwnFiles) {
    const struct {
        std::wstring entry;
        bool own;
    } cases[] = {
        {L"update_lock", true},
        {L"update_sequence", true},
        {L"update_sequence.new", true},
        {L"update_self", true},
        {L"update_self.pass", true},
        {L"update_report", true},
        {L"update_journal", true},
        {L"update", true},
        {L"update/update_index", true},
        {L"update\\plugins\\p.dll", true},
        {L"update_backup", true},
        {L"update_backup/a.dll", true},
        // As Windows matches names: any case, trailing dots and spaces dropped, leading or
        // doubled separators ignored.
        {L"UPDATE_LOCK", true},
        {L"Update_Self. .", true},
        {L"\\\\update_sequence", true},
        {L"Update_Backup.\\a.dll", true},
        {L"update_key.pub", true},
        {L"Update_Key.PUB ", true},
        {L"update_root", true},
        {L"update_root.new", true},
        {L"update_roots", true},
        {L"update_roots/3", true},
        {L"UPDATE_ROOTS\\3.minisig", true},
        {L"update_rootx", false},
        {L"update_roots2/3", false},
        {L"plugins/update_root", false},
        // Windows writes a stream of the file named before a ":".
        {L"update_journal:x", true},
        {L"update_backup:y/a.dll", true},
        {L"update_committed", true},
        {L"update_journal.new", true},
        {L"update_committed.refused", true},
        {L"UPDATE_LOCK.REFUSED", true},
        {L"UPDA~ABC.REF", true},
        {L"update_report.new", true},
        {L"update_root", true},
        {L"update_roots/2", true},
        {L"update_lockup", true},
        {L"update_journalold~7", true},
        {L"update_key.pubup", true},
        {L"update_key.pub.new", true},
        // Nothing is installed under a name of the updater's, a file's included.
        {L"update_self/a.txt", true},
        {L"update_key.pub/a.txt", true},
        // Short names: Wine's (four characters and a hash), Windows' (six and a number, or
        // two and four hexadecimal digits), with the extension of the long name.
        {L"UPDA~V2Z", true},
        {L"update~1", true},
        {L"UPDATE~1.PUB", true},
        {L"UPDA~ABC.PAS", true},
        {L"UP1A2B~1", true},
        {L"UPDATE~2.NEW", true},
        {L"update~1/x.dll", true},
        {L"UPDATE~1.TXT", false},
        {L"UPLOAD~1.PUB", false},
        {L"READ~1", false},
        {L"update_keys/update_lock", false},
        {L"plugins/update_lock", false},
        {L"plugins/update/x.dll", false},
        {L"update_lockdown", false},
        {L"update_backup~1", false},
        {L"vlto_updater.exe", false},
        {L"Ostrivan.exe", false},
        {L"updates/x.dll", false},
        {L"update_self2", false},
        {L"readme.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NamesUpdaterFile(c.entry), c.own) << fs::path(c.entry).string();
    }
}

// Names Windows opens as a device in any directory, however the entry spells them; names
// that only begin like one are files.
TEST(EntryPath, NamesOfWindowsDevices) {
    const struct {
        std::wstring entry;
        bool device;
    } cases[] = {
        {L"CON", true},          {L"con.txt", true},       {L"Nul.tar.gz", true},
        {L"aux.", true},         {L"prn  ", true},         {L"nul .txt", true},
        {L"COM1", true},         {L"com9.dll", true},      {L"LPT1.log", true},
        {L"lpt9", true},         {L"COM\u00B9.txt", true}, {L"lpt\u00B3", true},
        {L"CONIN$", true},       {L"conout$.x", true},     {L"sub/aux.dat", true},
        {L"AUX\\readme.txt", true}, {L"a/b/NUL", true},
        {L"COM0", false},        {L"COM10", false},        {L"LPT", false},
        {L"console.txt", false}, {L"nul_a.txt", false},    {L"xcon", false},
        {L"auxiliary/a.dll", false}, {L"con~1", false},   {L"CLOCK$", false},
        {L"readme.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NamesDevice(c.entry), c.device) << fs::path(c.entry).string();
    }
}

}  // namespace
}  // namespace vlto::update
