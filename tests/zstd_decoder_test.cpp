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

// What came of a decode: no code when the form decoded, otherwise its refusal, which is
// always the decoder's step.
std::error_code Decode(const fs::path& form, const fs::path& reference, const IndexedFile& file,
                       const fs::path& target) {
    const Outcome decoded = DecodeForm(form, reference, file, target);
    if (decoded.failed()) EXPECT_EQ(decoded.step, Step::kDecode);
    return decoded.code;
}
const std::error_code kDecoded;
std::error_code Fault(Refusal refusal) { return MakeErrorCode(refusal); }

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

    EXPECT_EQ(Decode(In("new.zst"), {}, Signed(changed), In("out")), kDecoded);
    EXPECT_EQ(test::ReadFile(In("out")), changed);
    // Whatever stood at the name is replaced.
    EXPECT_EQ(Decode(In("new.patch"), In("old"), Signed(changed), In("out")), kDecoded);
    EXPECT_EQ(test::ReadFile(In("out")), changed);
    // Without its reference, or with another, a patch gives other bytes or none, and no
    // file is left.
    EXPECT_NE(Decode(In("new.patch"), {}, Signed(changed), In("out")), kDecoded);
    EXPECT_FALSE(fs::exists(In("out")));
    EXPECT_NE(Decode(In("new.patch"), In("other"), Signed(changed), In("out")),
              kDecoded);
    EXPECT_FALSE(fs::exists(In("out")));
    EXPECT_EQ(Decode(In("new.patch"), In("missing"), Signed(changed), In("out")),
              Fault(Refusal::kFormUnreadable));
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
        std::error_code fault;
    };
    for (const Row& row : std::vector<Row>{{"short.zst", Fault(Refusal::kFormShort)},
                                           {"cut.zst", Fault(Refusal::kFormMalformed)},
                                           {"twice.zst", Fault(Refusal::kFormMalformed)},
                                           {"junk.zst", Fault(Refusal::kFormMalformed)},
                                           {"longer.zst", Fault(Refusal::kFormBeyondLength)},
                                           {"bomb.zst", Fault(Refusal::kFormBeyondLength)},
                                           {"window.zst", Fault(Refusal::kFormMalformed)}}) {
        SCOPED_TRACE(row.form);
        EXPECT_EQ(Decode(In(row.form), {}, Signed(content), In("out")), row.fault);
        EXPECT_FALSE(fs::exists(In("out")));
    }
    // The right length with other bytes.
    EXPECT_EQ(Decode(In("whole.zst"), {}, Signed(std::string(content.size(), 'y')), In("out")),
              Fault(Refusal::kFormNotGenuine));
    EXPECT_FALSE(fs::exists(In("out")));
    // A file or a reference above the bound is not attempted.
    EXPECT_EQ(Decode(In("whole.zst"), {}, IndexedFile{kMaxDecodedFormBytes + 1, {}}, In("out")),
              Fault(Refusal::kFormTooLarge));
    Shell("truncate -s " + std::to_string(kMaxDecodedFormBytes + 1) + " large");
    EXPECT_EQ(Decode(In("whole.zst"), In("large"), Signed(content), In("out")),
              Fault(Refusal::kFormTooLarge));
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
        const std::error_code fault = Decode(In("window.zst"), {}, Signed(hello), In("out"));
        if (row.taken) {
            ASSERT_EQ(fault, kDecoded);
            EXPECT_EQ(test::ReadFile(In("out")), hello);
        } else {
            EXPECT_EQ(fault, Fault(Refusal::kFormMalformed));
            EXPECT_FALSE(fs::exists(In("out")));
        }
    }

    // A patch source of the bound is mapped; one of a byte more is not attempted.
    test::WriteFile(In("hello.zst"), Frame(Window(27), {Block{false, hello.size(), hello}}));
    for (const std::size_t size : {kSixtyFourMebibytes, kSixtyFourMebibytes + 1}) {
        SCOPED_TRACE("a source of " + std::to_string(size) + " bytes");
        Shell("truncate -s " + std::to_string(size) + " source");
        EXPECT_EQ(Decode(In("hello.zst"), In("source"), Signed(hello), In("out")),
                  size == kSixtyFourMebibytes ? kDecoded : Fault(Refusal::kFormTooLarge));
    }

    // A file of the bound decodes; one of a byte more is not attempted. Zeros in blocks
    // of the largest size, each a byte repeated.
    std::vector<Block> zeros(kSixtyFourMebibytes / (128 * 1024), Block{true, 128 * 1024, std::string(1, '\0')});
    test::WriteFile(In("zeros.zst"), Frame(Window(27), zeros));
    const std::string decoded(kSixtyFourMebibytes, '\0');
    ASSERT_EQ(Decode(In("zeros.zst"), {}, Signed(decoded), In("out")), kDecoded);
    EXPECT_EQ(fs::file_size(In("out")), kSixtyFourMebibytes);
    EXPECT_EQ(Decode(In("zeros.zst"), {}, IndexedFile{kSixtyFourMebibytes + 1, {}}, In("out")),
              Fault(Refusal::kFormTooLarge));
}

}  // namespace
}  // namespace vlto::update
