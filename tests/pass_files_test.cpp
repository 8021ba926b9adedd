// The checks the pass makes on the names it reads and chooses.
#include "update/pass_files.hpp"

#include "platform/platform.hpp"
#include "support/named_cases.hpp"
#include "support/scoped_calls.hpp"
#include "support/temp_directory.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <string>
#include <vector>

namespace vlto::test {
namespace {

namespace platform = vlto::platform;
namespace update = vlto::update;

// A status query that cannot be made: a name FreeNames answers from its listing never
// reaches it, so a case whose answer needs it comes out as taken.
platform::Status DeniedQuery(const fs::path&, platform::Links, platform::FileStatus&) {
    return EACCES;
}
platform::Status DeniedListing(const fs::path&, std::vector<platform::NativeString>&) {
    return EACCES;
}

struct FreeNameCase {
    const char* name;
    const char* asked;      // under the temporary directory, which holds only "kept/a.txt"
    bool listingDenied;     // the directory cannot be listed
    bool queryDenied;       // nor can a name be asked about
    bool free;
};
VLTO_PRINTS_ITS_NAME(FreeNameCase)

class FreeNamesTest : public ::testing::TestWithParam<FreeNameCase> {};

// A directory that is not there holds no name: its listing says so, on every system's code
// for a missing directory, without a status query per name. One that cannot be listed is
// asked name by name, never taken as empty.
TEST_P(FreeNamesTest, AnswersFromTheListingWhereThereIsOne) {
    const FreeNameCase& c = GetParam();
    TempDirectory root("vlto-free-names");
    WriteFile(root.path() / "kept" / "a.txt", "kept");
    ScopedCalls calls;
    if (c.listingDenied) calls->ListDirectory = &DeniedListing;
    if (c.queryDenied) calls->QueryFile = &DeniedQuery;
    update::FreeNames names;
    EXPECT_EQ(names.IsFree(root.path() / c.asked), c.free);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FreeNamesTest,
    ::testing::Values(
        FreeNameCase{"MissingDirectory", "missing/a.txt", false, true, true},
        FreeNameCase{"MissingDirectoryOnTheWay", "missing/deeper/a.txt", false, true, true},
        FreeNameCase{"ListedAndTaken", "kept/a.txt", false, true, false},
        FreeNameCase{"ListedAndFree", "kept/b.txt", false, true, true},
        FreeNameCase{"UnlistableAskedByName", "kept/b.txt", true, false, true},
        FreeNameCase{"UnlistableAndUnaskable", "kept/b.txt", true, true, false}),
    CaseName());

}  // namespace
}  // namespace vlto::test
