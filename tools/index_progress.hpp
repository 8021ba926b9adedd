// The lines that show a vendor how far the indexing of a release has come: writing the
// forms of a large release takes minutes, and a tool that says nothing meanwhile looks hung.
#pragma once

#include "release_index_writer.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>

namespace vlto::manifest {

class ProgressLines {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Writes to `out` one line when the indexing starts, then at most one line per
    // `interval` while it runs, and always one when the last file is done.
    ProgressLines(std::ostream& out, std::chrono::milliseconds interval,
                  Clock clock = &std::chrono::steady_clock::now);

    void operator()(const IndexedSoFar& done);

private:
    std::ostream& out_;
    std::chrono::milliseconds interval_;
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> lastLine_;
};

}  // namespace vlto::manifest
