// The transfer engine each platform implements in its own file (posix_transfers.cpp,
// win32_transfers.cpp), for that platform's table of calls.
#pragma once

#include "platform/platform.hpp"

#include <cstdint>
#include <string>

namespace vlto::platform::detail {

Status NativeDownloadAll(DownloadQueue& queue);

// Download as a batch of one request, so that a platform has one transfer path. It calls
// the engine itself, not the table, so that a test that wraps DownloadAll sees only
// batches.
inline Status DownloadOne(const std::string& url, const fs::path& target, std::uint64_t maxBytes) {
    class OneRequest : public DownloadQueue {
    public:
        OneRequest(const std::string& url, const fs::path& target, std::uint64_t maxBytes) {
            request_.url = url;
            request_.target = target;
            request_.maxBytes = maxBytes;
        }
        bool Next(DownloadRequest& request) override {
            if (taken_) return false;
            taken_ = true;
            request = request_;
            return true;
        }
        void Finished(const DownloadRequest&, Status result) override { result_ = result; }
        Status result() const { return result_; }

    private:
        DownloadRequest request_;
        bool taken_ = false;
        Status result_ = 0;
    } one(url, target, maxBytes);
    const Status engine = NativeDownloadAll(one);
    return engine != 0 ? engine : one.result();
}

}  // namespace vlto::platform::detail
