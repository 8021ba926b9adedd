// `update_report`: what the last pass did, for the update interface and the vendor's
// support. UTF-8 text, one item per line, each line ending with LF; fields are separated
// by a tab:
//
//     vlto-update-report 1
//     result 3
//     sequence 20261221031500              ("sequence -" when no release index was read)
//     failed<TAB>download<TAB>lib/engine.dll<TAB>the download failed: No such file ...
//     skipped<TAB>lookup<TAB>..\evil.txt<TAB>the entry is empty or climbs out
//     fallback<TAB>decode<TAB>bin/app.dll<TAB>the patch decodes beyond ...; next: the file itself
//     root<TAB>accepted<TAB>update_roots/4<TAB>signed by 2 of root 3's keys and 2 of its own
//     more 120                             (entries left out, when there are too many)
//
// "failed" is a file of the release whose failure kept the release from being applied;
// "skipped" is an entry that names no file of the release, which does not; "fallback" is a
// form of a file (a patch, the compressed file) that could not serve, so that the file
// travelled in its next form, which does not either; "deferred" is a release rolled out
// to part of the installs that has not drawn this one, with the share and the bucket:
//
//     deferred<TAB>rollout<TAB>update_index<TAB>the release is rolled out ...: rollout 500 of 10000 basis points, bucket 4711
//
// Every pass that runs replaces the
// report in one step.
#pragma once

#include "platform/platform.hpp"
#include "update/outcome.hpp"
#include "update/own_names.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vlto::update {

class UpdateReport {
public:
    // A deferral (IsDeferral) is no failure, and says so: a `deferred` line.
    void Failed(const std::string& name, const Outcome& outcome) {
        Add(IsDeferral(outcome) ? "deferred" : "failed", name, outcome);
    }
    void Skipped(const std::string& name, const Outcome& outcome) { Add("skipped", name, outcome); }
    // A form of the file `name` that failed at `step` ("download", "decode"), and why.
    void FellBack(const std::string& name, const std::string& step, const std::string& reason) {
        AddLine("fallback", step, name, reason);
    }
    // What became of the chain of roots before the index: `what` is "accepted",
    // "refused", "expired" or "unreadable"; `name` the root's file; `reason` the detail.
    // Such a line does not itself hold the release back.
    void Root(const std::string& what, const std::string& name, const std::string& reason) {
        AddLine("root", what, name, reason);
    }
    void SetSequence(std::uint64_t sequence) { sequence_ = sequence; }
    bool HasFailures() const { return failures_ != 0; }
    // The report's text for a pass that ended with `result`.
    std::string Text(int result) const;
    // Replaces the report in the application directory.
    [[nodiscard]] platform::Status Write(const boost::filesystem::path& applicationDirectory, int result) const;

private:
    void Add(const char* kind, const std::string& name, const Outcome& outcome);
    void AddLine(const char* kind, const std::string& step, const std::string& name,
                 const std::string& reason);

    std::string lines_;
    std::size_t listed_ = 0;
    std::size_t leftOut_ = 0;
    std::size_t failures_ = 0;
    std::optional<std::uint64_t> sequence_;
};

// One line's reason: the refusal or the system's message, and for a failed download the
// system's message for its cause.
std::string DescribeOutcome(const Outcome& outcome);

}  // namespace vlto::update
