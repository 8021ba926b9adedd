/*
 * Swaps the call table's Download and DownloadAll for wrappers that run the native transfer and
 * note its status and the size of the file it left. A batch is recorded through a queue wrapped
 * round the caller's, a single download once the native call returns, and both end in Record. The
 * two lists are function-local statics, so they outlast the object until the next one empties
 * them.
 */
#include "support/recorded_transfers.hpp"

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <string>

namespace vlto::test {
namespace {

// Hands the caller's requests on and notes each outcome before passing it back.
class RecordingQueue final : public platform::DownloadQueue {
public:
    explicit RecordingQueue(platform::DownloadQueue& inner) : inner_(inner) {}
    bool Next(platform::DownloadRequest& request) override { return inner_.Next(request); }
    void Explained(const platform::DownloadRequest& request,
                   const platform::DownloadFailure& failure) override {
        inner_.Explained(request, failure);
    }
    void Finished(const platform::DownloadRequest& request, platform::Status result) override {
        // Recorded before the inner queue hears of it, since the caller may then move or delete
        // the target whose size is wanted.
        RecordedTransfers::Record(result, request.target);
        inner_.Finished(request, result);
    }

private:
    platform::DownloadQueue& inner_;
};

}  // namespace

RecordedTransfers::RecordedTransfers() {
    results().clear();
    sizes().clear();
    calls_->Download = [](const std::string& url, const boost::filesystem::path& target,
                          std::uint64_t maxBytes, std::chrono::milliseconds wallTime,
                          platform::DownloadFailure* failure) {
        // NativeCalls, not the saved table, does the work, so a Download wrapper installed earlier
        // is bypassed meanwhile.
        const platform::Status status =
            platform::NativeCalls().Download(url, target, maxBytes, wallTime, failure);
        Record(status, target);
        return status;
    };
    calls_->DownloadAll = [](platform::DownloadQueue& queue) {
        RecordingQueue recording(queue);
        return platform::NativeCalls().DownloadAll(recording);
    };
}

void RecordedTransfers::Record(platform::Status result, const boost::filesystem::path& target) {
    // The walk asks for the next root before every index, and a release without roots
    // answers it with 404: that transfer is the chain's, not the release's.
    if (target.parent_path().filename() == "update_roots") return;
    results().push_back(result);
    boost::system::error_code error;
    const std::uintmax_t size = boost::filesystem::file_size(target, error);
    // A missing target still gets an entry, -1, so that the same position in both lists means the
    // same transfer.
    sizes().push_back(error ? -1 : static_cast<long>(size));
}

std::vector<long>& RecordedTransfers::sizes() {
    static std::vector<long> kept;
    return kept;
}

std::vector<platform::Status>& RecordedTransfers::results() {
    static std::vector<platform::Status> kept;
    return kept;
}

}  // namespace vlto::test
