#include "update/update_manifest.hpp"

#include "manifest_writer.hpp"
#include "platform/platform.hpp"
#include "support/named_cases.hpp"
#include "support/temp_directory.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <vector>

// Every allocation of this program passes through these, so that a case can see what
// reading one string takes: the largest single request and the most held at once. While a
// watch is on, a request beyond any string's size fails at once, so that a missing bound
// shows as a failure, not as a machine out of memory.
namespace {

struct AllocationWatch {
    bool on = false;
    std::size_t live = 0;
    std::size_t peak = 0;
    std::size_t largest = 0;
};

AllocationWatch& Watch() {
    static AllocationWatch watch;
    return watch;
}

constexpr std::size_t kRefusedRequest = 64 * 1024 * 1024;

}  // namespace

void* operator new(std::size_t size) {
    AllocationWatch& watch = Watch();
    if (watch.on) {
        watch.largest = std::max(watch.largest, size);
        if (size >= kRefusedRequest) throw std::bad_alloc();
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    if (watch.on) {
        watch.live += malloc_usable_size(memory);
        watch.peak = std::max(watch.peak, watch.live);
    }
    return memory;
}

void operator delete(void* memory) noexcept {
    if (memory == nullptr) return;
    AllocationWatch& watch = Watch();
    if (watch.on) {
        const std::size_t size = malloc_usable_size(memory);
        watch.live = watch.live > size ? watch.live - size : 0;
    }
    std::free(memory);
}

// The rest of the family forwards to the two above, so that no block is made by one
// allocator and freed by another (a sanitizer's run-time brings its own of each).
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ::operator new(size, std::nothrow);
}
void operator delete[](void* memory) noexcept {
    ::operator delete(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    ::operator delete(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    ::operator delete(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    ::operator delete(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    ::operator delete(memory);
}

namespace vlto::update {

namespace {

using manifest::ManifestBytes;
using manifest::ManifestLayout;
using test::ReadFile;
using test::TempDirectory;
using test::WriteFile;
namespace fs = boost::filesystem;
using namespace std::string_literals;

class PathsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { platform::InitializePaths(); }
};
const auto* const kPaths = ::testing::AddGlobalTestEnvironment(new PathsEnvironment);

// What the reader makes of a file: the list read whole, or the refusal it gives.
const std::error_code kRead;
const std::error_code kRejected = MakeErrorCode(Refusal::kManifestRejected);
const std::error_code kUnreadable = MakeErrorCode(Refusal::kManifestUnreadable);

const std::u16string kBase = u"http://127.0.0.1:8080/release/";
const std::wstring kWideBase = L"http://127.0.0.1:8080/release/";

// Reads `bytes` as update_self from a temporary directory, and checks that reading left
// the file exactly as it was.
std::error_code ReadBytes(const std::string& bytes, std::vector<std::wstring>& list) {
    TempDirectory directory;
    const fs::path file = directory.path() / "update_self";
    WriteFile(file, bytes);
    const Outcome read = ReadUpdateManifest(file, list);
    EXPECT_EQ(ReadFile(file), bytes) << "the reader changed the manifest";
    if (read.failed()) {
        EXPECT_EQ(read.step, Step::kManifest);
        EXPECT_EQ(read.path, file);
    }
    return read.code;
}

ManifestLayout Layout(unsigned archiveVersion, bool tracked = false, unsigned objectNumber = 0) {
    ManifestLayout layout;
    layout.archiveVersion = archiveVersion;
    layout.tracked = tracked;
    layout.objectNumber = objectNumber;
    return layout;
}

// The header as the application writes it, for the hand-made cases below.
const std::string kHeader = "22 serialization::archive 18";

struct ManifestCase {
    const char* name;
    std::string bytes;
    std::error_code status;
    std::vector<std::wstring> list;  // expected when read
};

VLTO_PRINTS_ITS_NAME(ManifestCase)

class ManifestTableTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTableTest, ReadsAsExpectedAndLeavesTheFileAlone) {
    const ManifestCase& c = GetParam();
    std::vector<std::wstring> list{L"left over from before"};
    EXPECT_EQ(ReadBytes(c.bytes, list), c.status);
    if (c.status == kRead) {
        EXPECT_EQ(list, c.list);
    } else {
        EXPECT_TRUE(list.empty());
    }
}

std::string Written(const std::vector<std::u16string>& strings, const ManifestLayout& layout = {}) {
    return ManifestBytes(strings, layout);
}

std::string WithSignature(const std::string& signature) {
    return std::to_string(signature.size()) + " " + signature + " 18 0 0 1 0 1 a\0\r\n"s;
}

// A lone surrogate as the writer may hold it; on POSIX the reader keeps its value.
const std::wstring kLoneSurrogate{static_cast<wchar_t>(0xD800), L'x'};

INSTANTIATE_TEST_SUITE_P(
    Table, ManifestTableTest,
    ::testing::Values(
        // U+4E1A is stored as 1A 4E: 0x1A is data, not the end of the input.
        ManifestCase{"ByteOneAInTheMiddle", Written({kBase, u"bin\\业.dll", u"next.txt"}),
                     kRead, {kWideBase, L"bin\\业.dll", L"next.txt"}},
        ManifestCase{"ByteOneAInTheLastString", Written({kBase, u"业"}), kRead,
                     {kWideBase, L"业"}},
        // U+0D0A is stored as 0A 0D and written through text mode as 0D 0A 0D.
        ManifestCase{"U0D0AInTheMiddle", Written({kBase, u"ഊ.txt", u"after"}),
                     kRead, {kWideBase, L"ഊ.txt", L"after"}},
        ManifestCase{"U0D0AEndingTheFile", Written({kBase, u"aഊ"}), kRead,
                     {kWideBase, L"aഊ"}},
        ManifestCase{"LineFeedsSpacesAndZerosInsideStrings", Written({kBase, u"a b\n\r\nc", u"\n"}),
                     kRead, {kWideBase, L"a b\n\r\nc", L"\n"}},
        ManifestCase{"SurrogatePair", Written({kBase, u"😀.txt"}), kRead,
                     {kWideBase, L"😀.txt"}},
        ManifestCase{"LoneSurrogate", Written({kBase, std::u16string{0xD800, u'x'}}),
                     kRead, {kWideBase, kLoneSurrogate}},
        ManifestCase{"BothSeparators", Written({kBase, u"a\\b/c.txt", u"d/e\\f.txt"}),
                     kRead, {kWideBase, L"a\\b/c.txt", L"d/e\\f.txt"}},
        ManifestCase{"EmptyEntry", Written({kBase, u""}), kRead, {kWideBase, L""}},
        ManifestCase{"BaseUrlOnly", Written({kBase}), kRead, {kWideBase}},
        ManifestCase{"NoStringsAtAll", Written({}), kUnreadable, {}},
        ManifestCase{"ArchiveVersion10", Written({kBase, u"a.txt"}, Layout(10)),
                     kRead, {kWideBase, L"a.txt"}},
        // Archives before version 4 carry no item version after the count.
        ManifestCase{"ArchiveVersion3", Written({kBase, u"a.txt", u"b.txt"}, Layout(3)),
                     kRead, {kWideBase, L"a.txt", L"b.txt"}},
        ManifestCase{"TrackedWithObjectNumber", Written({kBase, u"a.txt"}, Layout(18, true, 7)),
                     kRead, {kWideBase, L"a.txt"}},
        ManifestCase{"AnyClassVersion", kHeader + " 0 4000000000 1 0 1 a\0\r\n"s,
                     kRead, {L"a"}},
        ManifestCase{"TrackingFlagTwo", kHeader + " 2 0 1 0 1 a\0\r\n"s,
                     kUnreadable, {}},
        ManifestCase{"BinaryModeWriter", Written({kBase, u"a.txt"}, [] {
                         ManifestLayout layout;
                         layout.textMode = false;
                         return layout;
                     }()),
                     kRead, {kWideBase, L"a.txt"}},
        ManifestCase{"ExtraWhitespace",
                     "22 serialization::archive  18\t0 \r\n 0\r\n\r\n2\v0\f  1 a\0 \r\n\t 1 b\0"s,
                     kRead, {L"a", L"b"}},
        ManifestCase{"LineFeedsBeforeNumbers",
                     "22 serialization::archive\n18\n0\n0\n1\n0\n1 a\0"s,
                     kRead, {L"a"}},
        // Exactly one character follows a length, whatever it is; the data starts after it.
        ManifestCase{"AnySeparatorAfterALength", kHeader + " 0 0 1 0 2\n\n\0x\0"s,
                     kRead, {L"\nx"}},
        ManifestCase{"TrailingBytesIgnored", Written({kBase}) + "garbage", kRead,
                     {kWideBase}},
        ManifestCase{"WrongSignature", WithSignature("serialization::archivX"),
                     kRejected, {}},
        ManifestCase{"ShortSignature", WithSignature("serialization::archiv"),
                     kRejected, {}},
        ManifestCase{"RightSignature", WithSignature("serialization::archive"),
                     kRead, {L"a"}},
        ManifestCase{"HugeSignatureLength", "4000000000 serialization::archive 18 0 0 0 0",
                     kRejected, {}},
        ManifestCase{"NewerArchiveVersion19", Written({kBase}, Layout(19)),
                     kRejected, {}},
        ManifestCase{"NewerArchiveVersion255", Written({kBase}, Layout(255)),
                     kRejected, {}},
        ManifestCase{"MalformedArchiveVersion", "22 serialization::archive x 0 0 1 0 1 a\0"s,
                     kRejected, {}},
        ManifestCase{"EmptyFile", "", kRejected, {}},
        ManifestCase{"MalformedCount", kHeader + " 0 0 x 0 1 a\0"s, kUnreadable, {}},
        ManifestCase{"CountTooLarge", kHeader + " 0 0 4294967295 0 1 a\0"s,
                     kUnreadable, {}},
        ManifestCase{"CountBeyondAnyWidth", kHeader + " 0 0 99999999999999999999999 0 1 a\0"s,
                     kUnreadable, {}},
        ManifestCase{"MalformedLength", kHeader + " 0 0 1 0 x a\0"s, kUnreadable, {}},
        ManifestCase{"NegativeLength", kHeader + " 0 0 1 0 -1 a\0"s, kUnreadable, {}},
        ManifestCase{"LengthBeyond32Bits", kHeader + " 0 0 1 0 4294967296 a\0"s,
                     kUnreadable, {}},
        // A length far beyond the end of a short file must fail cleanly, not allocate it.
        ManifestCase{"HugeLengthShortFile", kHeader + " 0 0 1 0 4294967295 abcdef",
                     kUnreadable, {}},
        // No string is longer than the longest Windows path, and a longer one is refused
        // before any memory is taken for it, however many bytes the file holds.
        ManifestCase{"LongestString", Written({kBase, std::u16string(kMaxManifestStringUnits, u'x')}),
                     kRead,
                     {kWideBase, std::wstring(kMaxManifestStringUnits, L'x')}},
        ManifestCase{"OneUnitTooLong",
                     Written({kBase, std::u16string(kMaxManifestStringUnits + 1, u'x')}),
                     kUnreadable, {}},
        ManifestCase{"BaseUrlOneUnitTooLong",
                     Written({std::u16string(kMaxManifestStringUnits + 1, u'h'), u"a"}),
                     kUnreadable, {}},
        ManifestCase{"FourBillionUnitsInAFewBytes", kHeader + " 0 0 1 0 4000000000 abcdef",
                     kUnreadable, {}},
        ManifestCase{"OddNumberOfDataBytes", kHeader + " 0 0 1 0 2 a\0b"s,
                     kUnreadable, {}},
        ManifestCase{"NoSeparatorAfterTheLastLength", kHeader + " 0 0 1 0 1",
                     kUnreadable, {}},
        ManifestCase{"FewerStringsThanCounted", kHeader + " 0 0 3 0 1 a\0 1 b\0"s,
                     kUnreadable, {}}),
    test::CaseName());

// Every prefix of a manifest that stops before the end of its last string is a damaged
// manifest, never a shorter list: cuts in the header are rejected, every later cut leaves
// the list unreadable.
TEST(ManifestCuts, EveryPrefixBeforeTheLastByteOfData) {
    struct Shape {
        const char* name;
        ManifestLayout layout;
    };
    const Shape shapes[] = {{"version 18", Layout(18)},
                            {"tracked", Layout(18, true, 3)},
                            {"version 3", Layout(3)}};
    // Two-digit lengths, so a cut can fall between the digits; ഊ puts a CR LF pair into the
    // data, so a cut can fall between those bytes too.
    const std::vector<std::u16string> strings{u"http://h/ഊ", u"业/ഊ.txt", u"0123456789ab"};
    const std::vector<std::wstring> wide{L"http://h/ഊ", L"业/ഊ.txt", L"0123456789ab"};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string bytes = ManifestBytes(strings, shape.layout);
        const std::size_t version = bytes.find(std::to_string(shape.layout.archiveVersion));
        ASSERT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
        const std::size_t dataEnd = bytes.size() - 2;
        for (std::size_t cut = 0; cut < dataEnd; ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            std::vector<std::wstring> list;
            const std::error_code expected =
                cut <= version ? kRejected : kUnreadable;
            EXPECT_EQ(ReadBytes(bytes.substr(0, cut), list), expected);
            EXPECT_TRUE(list.empty());
        }
        // The final line end is not part of the list: without it, or with only its CR, the
        // list is whole.
        for (std::size_t cut = dataEnd; cut <= bytes.size(); ++cut) {
            std::vector<std::wstring> list;
            EXPECT_EQ(ReadBytes(bytes.substr(0, cut), list), kRead);
            EXPECT_EQ(list, wide);
        }
    }
}

// A CR LF pair inside the data may fall on the reader's buffer edge; with the pattern
// 0D 0A 0D repeating every three bytes, one of three offsets of the data puts it there.
TEST(ManifestLongStrings, CrLfPairsAcrossTheBufferEdge) {
    for (std::size_t padding = 0; padding < 3; ++padding) {
        const std::u16string base = kBase + std::u16string(padding, u'x');
        // Three bytes in the file for each unit: well past the 64 KiB buffer.
        const std::u16string entry(kMaxManifestStringUnits, u'ഊ');
        std::vector<std::wstring> list;
        EXPECT_EQ(ReadBytes(ManifestBytes({base, entry}), list), kRead);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[1], std::wstring(kMaxManifestStringUnits, L'ഊ'));
    }
}

// Reads the next string of `reader` while the allocations are watched: what the memory
// held at once grew by, and the largest request made.
struct StringCost {
    bool read;
    std::size_t peak;
    std::size_t largest;
};

StringCost ReadWatched(UpdateManifestReader& reader, std::wstring& text) {
    AllocationWatch& watch = Watch();
    watch = AllocationWatch{};
    watch.on = true;
    const bool read = reader.Next(text);
    watch.on = false;
    return {read, watch.peak, watch.largest};
}

TEST(ManifestMemory, AStringTakesOnlyTheMemoryOfItsCharacters) {
    TempDirectory directory;
    const fs::path file = directory.path() / "update_self";
    // Surrogate pairs shrink on POSIX as the string is read; 业 puts a byte 1A in the data.
    std::u16string entry;
    while (entry.size() + 3 <= kMaxManifestStringUnits) entry += u"业😀";
    WriteFile(file, ManifestBytes({kBase, entry}));
    UpdateManifestReader reader;
    ASSERT_EQ(reader.Open(file).code, kRead);
    std::wstring base;
    ASSERT_TRUE(reader.Next(base));

    std::wstring text;
    const StringCost cost = ReadWatched(reader, text);
    ASSERT_TRUE(cost.read);
    std::wstring expected;
    while (expected.size() < text.size()) expected += L"业😀";
    EXPECT_EQ(text, expected);
    // The string's own storage, one character per code unit of the file, and nothing else
    // of that size: not a second copy of the units, not a read buffer beside it.
    const std::size_t own = (entry.size() + 1) * sizeof(wchar_t);
    EXPECT_LE(cost.largest, own);
    EXPECT_LT(cost.peak, own + own / 4) << "own storage " << own;
}

TEST(ManifestMemory, AHugeLengthIsRefusedBeforeAnythingIsAllocated) {
    TempDirectory directory;
    const fs::path file = directory.path() / "update_self";
    WriteFile(file, kHeader + " 0 0 2 0 1 a\0 4000000000 abcdef"s);
    UpdateManifestReader reader;
    ASSERT_EQ(reader.Open(file).code, kRead);
    std::wstring base;
    ASSERT_TRUE(reader.Next(base));

    std::wstring text;
    const StringCost cost = ReadWatched(reader, text);
    EXPECT_FALSE(cost.read);
    EXPECT_EQ(reader.status().code, kUnreadable);
    EXPECT_EQ(cost.largest, 0u);
}

TEST(ManifestFiles, MissingFileIsRejected) {
    TempDirectory directory;
    std::vector<std::wstring> list;
    const Outcome read = ReadUpdateManifest(directory.path() / "update_self", list);
    EXPECT_EQ(read.code, kRejected);
    // The system's own word for why it could not be opened travels with the refusal.
    EXPECT_TRUE(platform::IsNotFound(read.cause.value())) << read.cause;
}

TEST(ManifestFiles, DirectoryNamedUpdateSelfIsRejectedAndLeftAlone) {
    TempDirectory directory;
    const fs::path manifest = directory.path() / "update_self";
    WriteFile(manifest / "inside", "x");
    const std::string before = test::SnapshotTree(directory.path());
    std::vector<std::wstring> list;
    const Outcome read = ReadUpdateManifest(manifest, list);
    EXPECT_EQ(read.code, kRejected);
    EXPECT_EQ(read.cause, std::error_code(EISDIR, std::system_category()));
    EXPECT_EQ(test::SnapshotTree(directory.path()), before);
}

TEST(ManifestFiles, NonAsciiDirectoryName) {
    TempDirectory directory;
    const fs::path manifest = directory.path() / L"应用 ഊ" / "update_self";
    WriteFile(manifest, ManifestBytes({kBase, u"a"}));
    std::vector<std::wstring> list;
    EXPECT_EQ(ReadUpdateManifest(manifest, list).code, kRead);
    EXPECT_EQ(list, (std::vector<std::wstring>{kWideBase, L"a"}));
}

TEST(ManifestFiles, ManyEntries) {
    std::vector<std::u16string> strings{kBase};
    std::vector<std::wstring> wide{kWideBase};
    for (int i = 0; i < 5000; ++i) {
        strings.push_back(u"dir\\file" + manifest::Utf16FromUtf8(std::to_string(i)) + u"业");
        wide.push_back(L"dir\\file" + std::to_wstring(i) + L"业");
    }
    std::vector<std::wstring> list;
    EXPECT_EQ(ReadBytes(ManifestBytes(strings), list), kRead);
    EXPECT_EQ(list, wide);
}

// Manifests written by the application's own writer: a 16-bit wchar_t Windows program
// (tests/win32/write_wide_manifest.cpp, run under Wine). The small writer must produce
// them byte for byte, and the reader must read them back.
struct RealWriterFile {
    const char* name;  // of the file NAME.update_self
    std::vector<std::u16string> entries;
    std::vector<std::wstring> wideEntries;
};

VLTO_PRINTS_ITS_NAME(RealWriterFile)

const fs::path kRealWriterDirectory = fs::path(VLTO_TEST_DATA_DIR) / "real_writer";
const std::u16string kRealWriterBase = u"http://127.0.0.1:8080/release/";
const std::wstring kRealWriterWideBase = L"http://127.0.0.1:8080/release/";

class RealWriterTest : public ::testing::TestWithParam<RealWriterFile> {};

TEST_P(RealWriterTest, SmallWriterMatchesAndReaderReadsBack) {
    const RealWriterFile& c = GetParam();
    const std::string onDisk = ReadFile(kRealWriterDirectory / (std::string(c.name) + ".update_self"));

    std::vector<std::u16string> strings{kRealWriterBase};
    strings.insert(strings.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(ManifestBytes(strings), onDisk);

    std::vector<std::wstring> expected{kRealWriterWideBase};
    expected.insert(expected.end(), c.wideEntries.begin(), c.wideEntries.end());
    std::vector<std::wstring> list;
    EXPECT_EQ(ReadBytes(onDisk, list), kRead);
    EXPECT_EQ(list, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RealWriterTest,
    ::testing::Values(
        RealWriterFile{"ascii",
                       {u"Ostrivan.exe", u"data\\pack.dat", u"plugins/extra.dll"},
                       {L"Ostrivan.exe", L"data\\pack.dat", L"plugins/extra.dll"}},
        RealWriterFile{"u4e1a", {u"业务.txt"}, {L"业务.txt"}},
        RealWriterFile{"u0d0a", {u"ഊ.txt"}, {L"ഊ.txt"}},
        RealWriterFile{"surrogate_pair", {u"😀\\x.txt"}, {L"😀\\x.txt"}},
        RealWriterFile{"base_only", {}, {}}),
    test::CaseName());

// Every file the real writer left there reads, including any added without a row above.
TEST(RealWriterFiles, EveryFileReads) {
    ASSERT_TRUE(fs::is_directory(kRealWriterDirectory));
    int files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(kRealWriterDirectory)) {
        if (entry.path().extension() != ".update_self") continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::vector<std::wstring> list;
        EXPECT_EQ(ReadUpdateManifest(entry.path(), list).code, kRead);
        EXPECT_FALSE(list.empty());
        ++files;
    }
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace vlto::update
