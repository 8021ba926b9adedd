// The recorder fixture (tests/fixtures/recorder.cpp), the stand-in for any program a test
// has started: each start of a copy appends one line to "<the copy's path>.log", every
// argument followed by a zero byte, then a line feed.
#pragma once

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vlto::test {

// The arguments of each start of a recorder, in order.
using Starts = std::vector<std::vector<std::string>>;

// A copy of the recorder at `file`, its directories made as needed.
void InstallRecorder(const boost::filesystem::path& file);

// The starts the recorder at `program` has logged so far. A line still being written has no
// line feed yet and is left for the next look; bytes after a line's last zero byte, which
// the recorder never writes, are kept as an argument of their own so that they show.
Starts StartsOf(const boost::filesystem::path& program);

// The starts of `program` once there are at least `count` of them, or what there is when
// `bound` has passed. A started program runs on its own, so its record is waited for; the
// bound only ends the wait for one that never starts.
Starts WaitForStarts(const boost::filesystem::path& program, std::size_t count,
                     std::chrono::seconds bound = std::chrono::seconds(60));

}  // namespace vlto::test
