// The transfer contract (support/transfer_contract.hpp) against this platform's own engine,
// as one batch through DownloadAll, against a loopback HTTP server and local files. The
// Wine suite runs the same table against the Windows engine.
#include "platform/platform.hpp"
#include "support/http_server.hpp"
#include "support/short_transfer_times.hpp"
#include "support/temp_directory.hpp"
#include "support/transfer_contract.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

namespace vlto::test {
namespace {

std::string NativeFileUrl(const fs::path& file) { return "file://" + file.string(); }

class RowsQueue : public platform::DownloadQueue {
public:
    RowsQueue(const std::vector<ContractRow>& rows, const fs::path& got) : rows_(rows), got_(got) {}
    bool Next(platform::DownloadRequest& request) override {
        if (next_ == rows_.size()) return false;
        const ContractRow& row = rows_[next_];
        request.id = next_++;
        request.url = row.url;
        request.target = got_ / row.name;
        request.maxBytes = row.maxBytes;
        if (row.wallTime) request.wallTime = *row.wallTime;
        return true;
    }
    void Finished(const platform::DownloadRequest& request, platform::Status result) override {
        results[request.id].push_back(result);
    }
    std::map<std::size_t, std::vector<platform::Status>> results;

private:
    const std::vector<ContractRow>& rows_;
    fs::path got_;
    std::size_t next_ = 0;
};

// Should the engine open a FIFO source and wait for a writer, this ends the wait long
// after the batch would have ended (a writer that opens without blocking succeeds only
// while a reader is there), so that the test fails instead of hanging.
class FifoReleaser {
public:
    explicit FifoReleaser(const fs::path& fifo) : thread_([this, fifo] { Watch(fifo); }) {}
    ~FifoReleaser() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    bool released() const { return released_; }

private:
    void Watch(const fs::path& fifo) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::seconds(90), [this] { return done_; })) return;
        while (!done_) {
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                released_ = true;
                ::close(writer);
            }
            changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; });
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

// With the time bounds run short: the engine's own bounds are those of the call table.
TEST(TransferContract, EveryRowEndsAsTheContractSays) {
    platform::InitializePaths();
    ShortTransferTimes shortTimes;
    TempDirectory root("vlto-contract");
    const fs::path served = root.path() / "served";
    const fs::path local = root.path() / "local";
    const fs::path got = root.path() / "got";
    fs::create_directories(served);
    fs::create_directories(local);
    fs::create_directories(got);
    HttpServer server(served);
    const std::vector<ContractRow> rows =
        TransferContract(server, served, local, NativeFileUrl, kShortTransferTimes);

    RowsQueue queue(rows, got);
    const auto started = std::chrono::steady_clock::now();
    {
        FifoReleaser releaser(local / "fifo.bin");
        EXPECT_EQ(platform::DownloadAll(queue), 0);
        EXPECT_FALSE(releaser.released()) << "the engine waited for a writer on a FIFO source";
    }
    std::cout << "the contract's batch took "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
    for (std::size_t id = 0; id < rows.size(); ++id) {
        const auto found = queue.results.find(id);
        ASSERT_NE(found, queue.results.end()) << rows[id].name;
        ASSERT_EQ(found->second.size(), 1u) << rows[id].name;
        ExpectRowHeld(rows[id], found->second.front(), false, got / rows[id].name);
        ExpectRangesAsked(rows[id], server);
    }
}

// A single Download keeps the same contract as a batch: one quick row of each kind.
TEST(TransferContract, DownloadAloneKeepsIt) {
    platform::InitializePaths();
    TempDirectory root("vlto-contract-one");
    const fs::path served = root.path() / "served";
    const fs::path local = root.path() / "local";
    fs::create_directories(served);
    fs::create_directories(local);
    HttpServer server(served);
    const std::vector<ContractRow> rows =
        TransferContract(server, served, local, NativeFileUrl);
    for (const ContractRow& row : rows) {
        if (row.name != "WholeAtTheBound" && row.name != "AnnouncedOneMoreThanTheBound" &&
            row.name != "ElevenRedirects" && row.name != "FileOneMoreThanTheBound" &&
            row.name != "MultipleChoicesWithABody")
            continue;
        const fs::path target = root.path() / row.name;
        const platform::Status status =
            platform::Download(row.url, target, row.maxBytes,
                               row.wallTime.value_or(platform::kNoWallTimeBound));
        ExpectRowHeld(row, status, false, target);
    }
}

}  // namespace
}  // namespace vlto::test
