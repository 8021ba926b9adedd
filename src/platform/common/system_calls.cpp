// The call table, the same on every platform: each member is the platform's own function
// of the same name (native_calls.hpp).
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace vlto::platform {
namespace {

// Download as a batch of one request, so that a platform has one transfer path and a
// single download takes the same kept connections as a batch. It calls the engine
// itself, not the table, so that a test that wraps DownloadAll sees only batches.
Status DownloadOne(const std::string& url, const fs::path& target, std::uint64_t maxBytes,
                   std::chrono::milliseconds wallTime, DownloadFailure* failure) {
    class OneRequest : public DownloadQueue {
    public:
        OneRequest(const std::string& url, const fs::path& target, std::uint64_t maxBytes,
                   std::chrono::milliseconds wallTime) {
            request_.url = url;
            request_.target = target;
            request_.maxBytes = maxBytes;
            request_.wallTime = wallTime;
        }
        bool Next(DownloadRequest& request) override {
            if (taken_) return false;
            taken_ = true;
            request = request_;
            return true;
        }
        void Finished(const DownloadRequest&, Status result) override { result_ = result; }
        void Explained(const DownloadRequest&, const DownloadFailure& failure) override {
            failure_ = failure;
        }
        Status result() const { return result_; }
        const DownloadFailure& failure() const { return failure_; }

    private:
        DownloadRequest request_;
        bool taken_ = false;
        Status result_ = 0;
        DownloadFailure failure_;
    } one(url, target, maxBytes, wallTime);
    const Status engine = native::DownloadAll(one);
    if (failure != nullptr) *failure = one.failure();
    return engine != 0 ? engine : one.result();
}

}  // namespace

// Member by member and by name, so that the order of the members in SystemCalls does not
// matter and each line shows which function serves which call.
const SystemCalls& NativeCalls() {
    static const SystemCalls table = [] {
        SystemCalls calls{};
        calls.Download = &DownloadOne;
        calls.WriteNewFile = &native::WriteNewFile;
        calls.DownloadAll = &native::DownloadAll;
        calls.MapForReading = &native::MapForReading;
        calls.MapNewFile = &native::MapNewFile;
        calls.Copy = &native::Copy;
        calls.Replace = &native::Replace;
        calls.MakeDurable = &native::MakeDurable;
        calls.Rename = &native::Rename;
        calls.GiveMode = &native::GiveMode;
        calls.FreeSpace = &native::FreeSpace;
        calls.KeepAside = &native::KeepAside;
        calls.Move = &native::Move;
        calls.FlushDirectory = &native::FlushDirectory;
        calls.Remove = &native::Remove;
        calls.IdentifyFile = &native::IdentifyFile;
        calls.ReadOwnFile = &native::ReadOwnFile;
        calls.QueryFile = &native::QueryFile;
        calls.MakeDirectories = &native::MakeDirectories;
        calls.StaysInside = &native::StaysInside;
        calls.ListDirectory = &native::ListDirectory;
        calls.LongName = &native::LongName;
        calls.RemoveTree = &native::RemoveTree;
        calls.StartProgram = &native::StartProgram;
        calls.RunProgram = &native::RunProgram;
        calls.TerminateUpdateInterface = &native::TerminateUpdateInterface;
        calls.ReadClock = &native::ReadClock;
        calls.ReadRandom = &native::ReadRandom;
        calls.Trace = &native::Trace;
        return calls;
    }();
    return table;
}

SystemCalls& Calls() {
    static SystemCalls calls = NativeCalls();
    return calls;
}

}  // namespace vlto::platform
