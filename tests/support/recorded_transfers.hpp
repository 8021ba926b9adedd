// Keeps the result of every transfer of a release (its index and signature, its files and
// forms), single downloads and those of batches alike, while it lives, by wrapping the
// platform's calls. The walk's fetches of roots (into update/update_roots/) are left out.
#pragma once

#include "platform/platform.hpp"
#include "support/scoped_calls.hpp"

#include <vector>

namespace vlto::test {

class RecordedTransfers {
public:
    RecordedTransfers();
    // The results in the order the transfers ended.
    static std::vector<platform::Status>& results();
    // The size of each transfer's target as it left it, in the same order; -1: none.
    static std::vector<long>& sizes();

    static void Record(platform::Status result, const boost::filesystem::path& target);

private:
    ScopedCalls calls_;
};

}  // namespace vlto::test
