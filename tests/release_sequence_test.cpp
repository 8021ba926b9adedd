// The record of the last release installed: what reads as a number, and what does not.
#include "update/release_sequence.hpp"

#include "support/temp_directory.hpp"

#include <gtest/gtest.h>

namespace vlto::test {
namespace {

TEST(ReleaseSequenceTest, ARecordIsOneNumberEndedByLfOrCrLf) {
    const struct {
        const char* text;
        bool read;
        std::uint64_t sequence;
    } cases[] = {
        {"42\n", true, 42},
        // Written by another tool, an installer on Windows say.
        {"42\r\n", true, 42},
        {"18446744073709551615\r\n", true, 18446744073709551615ull},
        {"42", false, 0},
        {"42\r", false, 0},
        {"42\r\r\n", false, 0},
        {"42\n\r\n", false, 0},
        {"\r\n", false, 0},
        {"042\r\n", false, 0},
        {" 42\r\n", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        TempDirectory dir("vlto-sequence");
        WriteFile(dir.path() / "update_sequence", c.text);
        std::uint64_t sequence = 0;
        EXPECT_EQ(update::ReadRecordedSequence(dir.path(), sequence), c.read);
        if (c.read) EXPECT_EQ(sequence, c.sequence);
        // A record that reads refuses an older release; one that does not refuses none.
        EXPECT_EQ(update::IsAcceptableSequence(dir.path(), 41), !c.read);
    }
}

}  // namespace
}  // namespace vlto::test
