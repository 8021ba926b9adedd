// The form decoder against frames made by the standard zstd tool: what it decodes, and
// where it stops.
#include "support/child_process.hpp"
#include "support/temp_directory.hpp"
#include "update/sha256.hpp"
#include "update/zstd_decoder.hpp"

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
    Shell("zstd -q -19 new -o new.zst && zstd -q --patch-from=old new -o new.patch");

    std::string decoded;
    EXPECT_EQ(DecodeForm(In("new.zst"), {}, Signed(changed), decoded), FormFault::kNone);
    EXPECT_EQ(decoded, changed);
    std::string reference;
    ASSERT_EQ(ReadReference(In("old"), reference), FormFault::kNone);
    EXPECT_EQ(DecodeForm(In("new.patch"), reference, Signed(changed), decoded), FormFault::kNone);
    EXPECT_EQ(decoded, changed);
    // Without its reference, or with another, a patch gives other bytes or none.
    EXPECT_NE(DecodeForm(In("new.patch"), {}, Signed(changed), decoded), FormFault::kNone);
    EXPECT_NE(DecodeForm(In("new.patch"), std::string(old.size(), 'q'), Signed(changed), decoded),
              FormFault::kNone);
}

TEST_F(ZstdDecoderTest, StopsWhereTheSignedFileEnds) {
    std::string content;
    for (int i = 0; content.size() < 100000; ++i) content += std::to_string(i * 7919 % 10007) + ",";
    content.resize(100000);
    test::WriteFile(In("content"), content);
    Shell("zstd -q content -o whole.zst && head -c 99999 content | zstd -q -o short.zst && "
          "head -c 60 whole.zst > cut.zst && cat whole.zst whole.zst > twice.zst && "
          "printf 'not zstd' > junk.zst && "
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
                                           {"bomb.zst", FormFault::kBeyondLength},
                                           {"window.zst", FormFault::kMalformed}}) {
        SCOPED_TRACE(row.form);
        std::string decoded;
        EXPECT_EQ(DecodeForm(In(row.form), {}, Signed(content), decoded), row.fault);
        // Never more than the signed length and the one byte that shows the excess.
        EXPECT_LE(decoded.capacity(), content.size() + 64);
    }
    // The right length with other bytes.
    std::string decoded;
    EXPECT_EQ(DecodeForm(In("whole.zst"), {}, Signed(std::string(content.size(), 'y')), decoded),
              FormFault::kNotGenuine);
    // A file or a reference above the bound is not attempted.
    EXPECT_EQ(DecodeForm(In("whole.zst"), {}, IndexedFile{kMaxDecodedFormBytes + 1, {}}, decoded),
              FormFault::kTooLarge);
    Shell("truncate -s " + std::to_string(kMaxDecodedFormBytes + 1) + " large");
    std::string reference;
    EXPECT_EQ(ReadReference(In("large"), reference), FormFault::kTooLarge);
    EXPECT_EQ(reference.capacity() < 1024, true);
}

}  // namespace
}  // namespace vlto::update
