#include "support/recorded_transfers.hpp"

#include <string>

namespace vlto::test {
namespace {

// Hands the caller's requests on and notes each outcome before passing it back.
class RecordingQueue final : public platform::DownloadQueue {
public:
    explicit RecordingQueue(platform::DownloadQueue& inner) : inner_(inner) {}
    bool Next(platform::DownloadRequest& request) override { return inner_.Next(request); }
    void Finished(const platform::DownloadRequest& request, platform::Status result) override {
        RecordedTransfers::results().push_back(result);
        inner_.Finished(request, result);
    }

private:
    platform::DownloadQueue& inner_;
};

}  // namespace

RecordedTransfers::RecordedTransfers() {
    results().clear();
    calls_->Download = [](const std::string& url, const boost::filesystem::path& target, std::uint64_t maxBytes) {
        const platform::Status status = platform::NativeCalls().Download(url, target, maxBytes);
        results().push_back(status);
        return status;
    };
    calls_->DownloadAll = [](platform::DownloadQueue& queue) {
        RecordingQueue recording(queue);
        return platform::NativeCalls().DownloadAll(recording);
    };
}

std::vector<platform::Status>& RecordedTransfers::results() {
    static std::vector<platform::Status> kept;
    return kept;
}

}  // namespace vlto::test
