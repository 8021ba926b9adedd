// Flushes of the copies the pass will rename into place, made by a few threads of their
// own while the transfers go on, so that neither the queue's thread nor the commit waits
// for one flush after another (each costs a journal commit of the file system).
//
// platform.hpp comes before <windows.h>, as in win32.cpp.
#include "platform/platform.hpp"
#include "platform/win32_files.hpp"

#include <windows.h>

#include <deque>
#include <set>
#include <string>
#include <utility>

namespace vlto::platform {
namespace {

constexpr int kFlushThreads = 4;
// More files than this waiting for a flush are flushed by whoever hands them over.
constexpr std::size_t kMostWaiting = 1024;

struct WaitingFile {
    KernelHandle file;
    std::wstring path;
};

class Flusher {
public:
    Flusher() {
        InitializeCriticalSection(&lock_);
        InitializeConditionVariable(&work_);
        InitializeConditionVariable(&done_);
    }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;
    // Never destroyed: its threads may still wait for work when the process ends.

    void Hand(KernelHandle file, std::wstring path) {
        EnterCriticalSection(&lock_);
        StartThreads();
        if (threads_ == 0 || waiting_.size() >= kMostWaiting) {
            LeaveCriticalSection(&lock_);
            Flush(WaitingFile{std::move(file), std::move(path)});
            return;
        }
        waiting_.push_back(WaitingFile{std::move(file), std::move(path)});
        LeaveCriticalSection(&lock_);
        WakeConditionVariable(&work_);
    }

    Status WaitForAll(bool takeError) {
        EnterCriticalSection(&lock_);
        while (!waiting_.empty() || running_ != 0) SleepConditionVariableCS(&done_, &lock_, INFINITE);
        const Status first = firstError_;
        if (takeError) firstError_ = 0;
        LeaveCriticalSection(&lock_);
        return first;
    }

    bool TakeFlushed(const std::wstring& path) {
        EnterCriticalSection(&lock_);
        const bool flushed = flushed_.erase(path) != 0;
        LeaveCriticalSection(&lock_);
        return flushed;
    }

private:
    static DWORD WINAPI Run(void* self) {
        static_cast<Flusher*>(self)->Work();
        return 0;
    }

    // Under lock_.
    void StartThreads() {
        if (started_) return;
        started_ = true;
        for (int i = 0; i < kFlushThreads; ++i) {
            HANDLE thread = CreateThread(nullptr, 0, &Flusher::Run, this, 0, nullptr);
            if (thread == nullptr) continue;
            CloseHandle(thread);
            ++threads_;
        }
    }

    void Work() {
        EnterCriticalSection(&lock_);
        for (;;) {
            while (waiting_.empty()) SleepConditionVariableCS(&work_, &lock_, INFINITE);
            WaitingFile file = std::move(waiting_.front());
            waiting_.pop_front();
            ++running_;
            LeaveCriticalSection(&lock_);
            Flush(std::move(file));
            EnterCriticalSection(&lock_);
            --running_;
            if (waiting_.empty() && running_ == 0) WakeAllConditionVariable(&done_);
        }
    }

    void Flush(WaitingFile file) {
        const bool flushed = FlushFileBuffers(file.file.get()) != 0;
        const Status error = flushed ? 0 : static_cast<Status>(GetLastError());
        file.file.Reset();
        EnterCriticalSection(&lock_);
        if (flushed) {
            flushed_.insert(std::move(file.path));
        } else if (firstError_ == 0) {
            firstError_ = error;
        }
        LeaveCriticalSection(&lock_);
    }

    CRITICAL_SECTION lock_;
    CONDITION_VARIABLE work_;
    CONDITION_VARIABLE done_;
    std::deque<WaitingFile> waiting_;
    std::set<std::wstring> flushed_;
    int running_ = 0;
    int threads_ = 0;
    bool started_ = false;
    Status firstError_ = 0;
};

Flusher& TheFlusher() {
    static Flusher* flusher = new Flusher;
    return *flusher;
}

}  // namespace

void FlushLater(KernelHandle file, std::wstring path) {
    TheFlusher().Hand(std::move(file), std::move(path));
}

Status FlushHandedOver() {
    return TheFlusher().WaitForAll(true);
}

void WaitForFlushes() {
    TheFlusher().WaitForAll(false);
}

bool TakeFlushed(const std::wstring& path) {
    return TheFlusher().TakeFlushed(path);
}

}  // namespace vlto::platform
