// The progress lines of an indexing, under a clock the test moves: a line at the start, at
// most one a second while files are done, and always the last.
#include "index_progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vlto::manifest {
namespace {

using std::chrono::milliseconds;

// The lines written for files done one by one, each at its time (milliseconds from the
// start), out of five files of 100 bytes each.
std::string LinesFor(const std::vector<std::pair<int, int>>& filesDoneAt) {
    std::chrono::steady_clock::time_point now{};
    std::ostringstream out;
    ProgressLines progress(out, milliseconds(1000), [&] { return now; });
    progress({0, 5, 0, 500});
    for (const auto& [at, files] : filesDoneAt) {
        now = std::chrono::steady_clock::time_point{} + milliseconds(at);
        progress({static_cast<std::uint64_t>(files), 5, static_cast<std::uint64_t>(files) * 100, 500});
    }
    return out.str();
}

TEST(ProgressLines, AtMostOneLineAnIntervalBetweenTheFirstAndTheLast) {
    const std::string start = "vlto_manifest: indexing 5 files, 500 bytes\n";
    const std::string end = "vlto_manifest: indexed 5 files, 500 bytes\n";
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> filesDoneAt;
        std::string lines;
    } rows[] = {
        {"every file within the first second", {{10, 1}, {20, 2}, {30, 3}, {40, 4}, {50, 5}},
         start + end},
        {"a file done after each second",
         {{1000, 1}, {1500, 2}, {2000, 3}, {2999, 4}, {3000, 5}},
         start + "vlto_manifest: indexed 1 of 5 files, 100 of 500 bytes\n" +
             "vlto_manifest: indexed 3 of 5 files, 300 of 500 bytes\n" + end},
        {"a long file, then the rest at once", {{10, 1}, {60000, 2}, {60001, 3}, {60002, 4}, {60003, 5}},
         start + "vlto_manifest: indexed 2 of 5 files, 200 of 500 bytes\n" + end},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LinesFor(row.filesDoneAt), row.lines);
    }
}

}  // namespace
}  // namespace vlto::manifest
