// The form decoder against frames made by the standard zstd tool: what it decodes, and
// where it stops.
#include "support/child_process.hpp"
#include "support/temp_directory.hpp"
#include "update/sha256.hpp"
#include "update/zstd_decoder.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlto::update {
namespace {

namespace fs = boost::filesystem;

class ZstdDecoderTest : public ::testing::Test {
protected:
    // Runs a shell command line in the scratch folder.
    void Shell(const std::string& command) {
        const test::ProcessResult run =
            test::RunProcess({"sh", "-c", "cd '" + scratch_.path().string() + "' && " + command});
        ASSERT_EQ(run.exitCode, 0) << command << "\n" << run.err;
    }
    fs::path In(const std::string& name) const { return scratch_.path() / name; }
    IndexedFile Signed(const std::string& content) const {
        return IndexedFile{content.size(), Sha256Of(content)};
    }
    test::TempDirectory scratch_{"vlto-zstd-decoder"};
};

TEST_F(ZstdDecoderTest, DecodesACompressedFileAndAPatchFromItsReference) {
    std::string old;
    for (int i = 0; i < 20000; ++i) old += "row " + std::to_string(i) + "\n";
    std::string changed = old;
    changed.replace(5000, 3, "new");
    test::WriteFile(In("old"), old);
    test::WriteFile(In("new"), changed);
    test::WriteFile(In("other"), std::string(old.size(), 'q'));
    Shell("zstd -q -19 new -o new.zst && zstd -q --patch-from=old new -o new.patch");

    EXPECT_EQ(DecodeForm(In("new.zst"), {}, Signed(changed), In("out")), FormFault::kNone);
    EXPECT_EQ(test::ReadFile(In("out")), changed);
    // Whatever stood at the name is replaced.
    EXPECT_EQ(DecodeForm(In("new.patch"), In("old"), Signed(changed), In("out")), FormFault::kNone);
    EXPECT_EQ(test::ReadFile(In("out")), changed);
    // Without its reference, or with another, a patch gives other bytes or none, and no
    // file is left.
    EXPECT_NE(DecodeForm(In("new.patch"), {}, Signed(changed), In("out")), FormFault::kNone);
    EXPECT_FALSE(fs::exists(In("out")));
    EXPECT_NE(DecodeForm(In("new.patch"), In("other"), Signed(changed), In("out")),
              FormFault::kNone);
    EXPECT_FALSE(fs::exists(In("out")));
    EXPECT_EQ(DecodeForm(In("new.patch"), In("missing"), Signed(changed), In("out")),
              FormFault::kUnreadable);
}

TEST_F(ZstdDecoderTest, StopsWhereTheSignedFileEnds) {
    std::string content;
    for (int i = 0; content.size() < 100000; ++i) content += std::to_string(i * 7919 % 10007) + ",";
    content.resize(100000);
    test::WriteFile(In("content"), content);
    Shell("zstd -q content -o whole.zst && head -c 99999 content | zstd -q -o short.zst && "
          "head -c 60 whole.zst > cut.zst && cat whole.zst whole.zst > twice.zst && "
          "printf 'not zstd' > junk.zst && "
          // One byte more, in a frame that does not say how large it is.
          "(cat content; printf x) | zstd -q -o longer.zst && "
          // 1 GiB of zeros, streamed so that the frame does not say how large it is.
          "head -c 1073741824 /dev/zero | zstd -q -1 > bomb.zst && "
          // A window of 2^28 bytes: above the decoder's bound whatever the frame holds.
          "head -c 300000000 /dev/zero | zstd -q -1 --long=28 > window.zst");

    struct Row {
        const char* form;
        FormFault fault;
    };
    for (const Row& row : std::vector<Row>{{"short.zst", FormFault::kShort},
                                           {"cut.zst", FormFault::kMalformed},
                                           {"twice.zst", FormFault::kMalformed},
                                           {"junk.zst", FormFault::kMalformed},
                                           {"longer.zst", FormFault::kBeyondLength},
                                           {"bomb.zst", FormFault::kBeyondLength},
                                           {"window.zst", FormFault::kMalformed}}) {
        SCOPED_TRACE(row.form);
        EXPECT_EQ(DecodeForm(In(row.form), {}, Signed(content), In("out")), row.fault);
        EXPECT_FALSE(fs::exists(In("out")));
    }
    // The right length with other bytes.
    EXPECT_EQ(DecodeForm(In("whole.zst"), {}, Signed(std::string(content.size(), 'y')), In("out")),
              FormFault::kNotGenuine);
    EXPECT_FALSE(fs::exists(In("out")));
    // A file or a reference above the bound is not attempted.
    EXPECT_EQ(DecodeForm(In("whole.zst"), {}, IndexedFile{kMaxDecodedFormBytes + 1, {}}, In("out")),
              FormFault::kTooLarge);
    Shell("truncate -s " + std::to_string(kMaxDecodedFormBytes + 1) + " large");
    EXPECT_EQ(DecodeForm(In("whole.zst"), In("large"), Signed(content), In("out")),
              FormFault::kTooLarge);
    EXPECT_FALSE(fs::exists(In("out")));
}

// A zstd frame as the format defines it, made by hand so that its window can be any the
// format allows: no content size, so the window descriptor alone says how much history
// the decoder must keep; then `blocks`, the last one marked.
struct Block {
    bool rle;             // one byte repeated `size` times; else `bytes` as they are
    std::size_t size;
    std::string bytes;
};

std::string Frame(unsigned char windowDescriptor, const std::vector<Block>& blocks) {
    std::string frame("\x28\xb5\x2f\xfd", 4);
    frame += '\0';  // frame header descriptor: no content size, no checksum, no dictionary
    frame += static_cast<char>(windowDescriptor);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        const std::uint32_t header = static_cast<std::uint32_t>(block.size << 3) |
                                     (block.rle ? 2u : 0u) | (i + 1 == blocks.size() ? 1u : 0u);
        for (int byte = 0; byte < 3; ++byte) frame += static_cast<char>((header >> (8 * byte)) & 0xff);
        frame += block.rle ? block.bytes.substr(0, 1) : block.bytes;
    }
    return frame;
}

// The window descriptor of 2^log bytes, plus `eighths` eighths of that.
unsigned char Window(int log, int eighths = 0) {
    return static_cast<unsigned char>(((log - 10) << 3) | eighths);
}

// The decoder's bounds are the documented ones: a window of 2^27 bytes, and files and
// patch sources of 64 MiB; one step beyond either is refused.
TEST_F(ZstdDecoderTest, TakesAWindowOf2To27AndSixtyFourMebibytesAndNothingBeyond) {
    constexpr std::size_t kSixtyFourMebibytes = 64 * 1024 * 1024;
    const std::string hello = "hello";
    struct WindowRow {
        const char* name;
        unsigned char descriptor;
        bool taken;
    };
    for (const WindowRow& row : {WindowRow{"2^27", Window(27), true},
                                 WindowRow{"2^27 and an eighth", Window(27, 1), false},
                                 WindowRow{"2^28", Window(28), false}}) {
        SCOPED_TRACE(std::string("a window of ") + row.name);
        test::WriteFile(In("window.zst"), Frame(row.descriptor, {Block{false, hello.size(), hello}}));
        const FormFault fault = DecodeForm(In("window.zst"), {}, Signed(hello), In("out"));
        if (row.taken) {
            ASSERT_EQ(fault, FormFault::kNone);
            EXPECT_EQ(test::ReadFile(In("out")), hello);
        } else {
            EXPECT_EQ(fault, FormFault::kMalformed);
            EXPECT_FALSE(fs::exists(In("out")));
        }
    }

    // A patch source of the bound is mapped; one of a byte more is not attempted.
    test::WriteFile(In("hello.zst"), Frame(Window(27), {Block{false, hello.size(), hello}}));
    for (const std::size_t size : {kSixtyFourMebibytes, kSixtyFourMebibytes + 1}) {
        SCOPED_TRACE("a source of " + std::to_string(size) + " bytes");
        Shell("truncate -s " + std::to_string(size) + " source");
        EXPECT_EQ(DecodeForm(In("hello.zst"), In("source"), Signed(hello), In("out")),
                  size == kSixtyFourMebibytes ? FormFault::kNone : FormFault::kTooLarge);
    }

    // A file of the bound decodes; one of a byte more is not attempted. Zeros in blocks
    // of the largest size, each a byte repeated.
    std::vector<Block> zeros(kSixtyFourMebibytes / (128 * 1024), Block{true, 128 * 1024, std::string(1, '\0')});
    test::WriteFile(In("zeros.zst"), Frame(Window(27), zeros));
    const std::string decoded(kSixtyFourMebibytes, '\0');
    ASSERT_EQ(DecodeForm(In("zeros.zst"), {}, Signed(decoded), In("out")), FormFault::kNone);
    EXPECT_EQ(fs::file_size(In("out")), kSixtyFourMebibytes);
    EXPECT_EQ(DecodeForm(In("zeros.zst"), {}, IndexedFile{kSixtyFourMebibytes + 1, {}}, In("out")),
              FormFault::kTooLarge);
}

}  // namespace
}  // namespace vlto::update
