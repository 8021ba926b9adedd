/*
 * Collects one pass's lines as text in memory and, when asked, puts the result and sequence in
 * front, so the sequence may be set after lines were added. Both Add and the header's inline
 * methods end in AddLine, which alone applies the limit and builds the line. Writing gives the
 * whole text to ReplaceWithNewContent in one call.
 */
#include "update/update_report.hpp"

#include "update/pass_files.hpp"

namespace vlto::update {
namespace fs = boost::filesystem;

namespace {

// The report stays small however long the list: a pass that skips 100,000 entries names
// the first ones and counts the rest.
constexpr std::size_t kMaxListedEntries = 1000;

// Tabs and line ends would break the report's lines; nothing else is changed.
std::string OneField(std::string text) {
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::string SystemText(const std::error_code& code) {
    return platform::SystemMessage(code.value()) + " (system code " + std::to_string(code.value()) +
           ")";
}

}  // namespace

std::string DescribeOutcome(const Outcome& outcome) {
    if (!outcome.failed()) return "done";
    // Only a refusal carries a separate cause and detail. In any other category the code is itself
    // the system's error, so SystemText says it all.
    if (outcome.code.category() == RefusalCategory()) {
        std::string reason = outcome.code.message();
        if (outcome.cause) reason += ": " + SystemText(outcome.cause);
        if (!outcome.detail.empty()) reason += ": " + outcome.detail;
        return reason;
    }
    return SystemText(outcome.code);
}

void UpdateReport::Add(const char* kind, const std::string& name, const Outcome& outcome) {
    // Counted before AddLine can drop the line, so a failure that comes as entry 1,001 still makes
    // HasFailures true.
    if (std::string_view(kind) == "failed") ++failures_;
    AddLine(kind, StepName(outcome.step), name, DescribeOutcome(outcome));
}

void UpdateReport::AddLine(const char* kind, const std::string& step, const std::string& name,
                           const std::string& reason) {
    // All kinds of line share this limit, root and fallback lines included.
    if (listed_ == kMaxListedEntries) {
        ++leftOut_;
        return;
    }
    ++listed_;
    lines_ += kind;
    lines_ += '\t';
    lines_ += step;
    lines_ += '\t';
    // Only the name and the reason are cleaned. The kind and step go in as given, so callers must
    // pass them without tabs or line ends.
    lines_ += OneField(name);
    lines_ += '\t';
    lines_ += OneField(reason);
    lines_ += '\n';
}

std::string UpdateReport::Text(int result) const {
    std::string text = "vlto-update-report 1\nresult " + std::to_string(result) + "\nsequence " +
                       (sequence_ ? std::to_string(*sequence_) : std::string("-")) + "\n";
    text += lines_;
    if (leftOut_ != 0) text += "more " + std::to_string(leftOut_) + "\n";
    return text;
}

platform::Status UpdateReport::Write(const fs::path& app, int result) const {
    return ReplaceWithNewContent(app / kReportName, Text(result));
}

}  // namespace vlto::update
