// The outcomes of a pass's steps and the integer results made from them.
#include "update/outcome.hpp"

#include "support/named_cases.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vlto::update {
namespace {

// Runs a table of outcomes through the conversion to an integer and checks that each failing one
// keeps its kind, message, path and step. A separate test covers the system cause that a download
// refusal carries beside its own code.
struct OutcomeCase {
    const char* name;
    Outcome outcome;
    int result;
    bool refusal;
};
VLTO_PRINTS_ITS_NAME(OutcomeCase)

const OutcomeCase kCases[] = {
    {"Success", Succeeded(), 0, false},
    {"SystemCodeZeroIsSuccess", SystemFailure(0, Step::kCopy, "a"), 0, false},
    {"NotAcceptable", Refused(Refusal::kNotAcceptable, Step::kLookup, "../a"), kEntryRefused, true},
    {"NotIndexed", Refused(Refusal::kNotIndexed, Step::kLookup, "a"), kEntryRefused, true},
    {"DownloadFailedForAFullDisk", Refused(Refusal::kNotDownloaded, Step::kDownload, "a", ENOSPC),
     kEntryRefused, true},
    {"NotGenuine", Refused(Refusal::kNotGenuine, Step::kCopy, "aup"), kEntryRefused, true},
    {"FullDiskAtTheCopy", SystemFailure(ENOSPC, Step::kCopy, "aup"), ENOSPC, false},
    // The same number as a refusal, but a system code of its own category.
    {"IoErrorAtTheReplace", SystemFailure(EIO, Step::kReplace, "aup"), EIO, false},
};

class OutcomeTable : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTable, GivesTheResultAndKeepsItsKind) {
    const OutcomeCase& c = GetParam();
    EXPECT_EQ(ResultCode(c.outcome), c.result);
    // A system code of 0 counts as success even when a step and path come with it, as in
    // SystemCodeZeroIsSuccess.
    EXPECT_EQ(c.outcome.failed(), c.result != 0);
    if (!c.outcome.failed()) return;
    // EIO and a refusal give the same integer, so only the category tells them apart.
    EXPECT_EQ(c.outcome.code.category() == RefusalCategory(), c.refusal);
    EXPECT_FALSE(c.outcome.code.message().empty());
    EXPECT_FALSE(c.outcome.path.empty());
    EXPECT_STRNE(StepName(c.outcome.step), "none");
}

INSTANTIATE_TEST_SUITE_P(Cases, OutcomeTable, ::testing::ValuesIn(kCases), test::CaseName());

TEST(Outcome, ADownloadRefusalKeepsTheSystemCause) {
    const Outcome outcome = Refused(Refusal::kNotDownloaded, Step::kDownload, "a", ETIMEDOUT);
    // Equality of error codes covers category and value, so ETIMEDOUT in another category would
    // fail here.
    EXPECT_EQ(outcome.cause, std::error_code(ETIMEDOUT, std::system_category()));
    // With no fourth argument the cause must hold value 0, which converts to false.
    EXPECT_FALSE(Refused(Refusal::kNotGenuine, Step::kCopy, "a").cause);
}

}  // namespace
}  // namespace vlto::update
