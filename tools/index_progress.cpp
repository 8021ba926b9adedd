/*
 * Decides at each progress report whether to print, comparing the clock with the time of the last
 * printed line, which is kept between calls.
 */
#include "index_progress.hpp"

#include <utility>

namespace vlto::manifest {

ProgressLines::ProgressLines(std::ostream& out, std::chrono::milliseconds interval, Clock clock)
    : out_(out), interval_(interval), clock_(std::move(clock)) {}

void ProgressLines::operator()(const IndexedSoFar& done) {
    const auto now = clock_();
    const bool last = done.files == done.filesTotal;
    // This branch wins even when `last` is true, so a report of 0 of 0 files prints the start line
    // only.
    if (!lastLine_) {
        out_ << "vlto_manifest: indexing " << done.filesTotal << " files, " << done.bytesTotal
             << " bytes\n";
    } else if (last) {
        out_ << "vlto_manifest: indexed " << done.files << " files, " << done.bytes
             << " bytes\n";
    } else if (now - *lastLine_ >= interval_) {
        out_ << "vlto_manifest: indexed " << done.files << " of " << done.filesTotal
             << " files, " << done.bytes << " of " << done.bytesTotal << " bytes\n";
    } else {
        // lastLine_ stays as it was, so frequent reports still add up to one interval.
        return;
    }
    out_.flush();
    lastLine_ = now;
}

}  // namespace vlto::manifest
