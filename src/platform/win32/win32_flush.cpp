// Flushes of the copies the pass will rename into place, made by a few threads of their
// own while the transfers go on, so that neither the queue's thread nor the commit waits
// for one flush after another (each costs a journal commit of the file system).
//
// The threads end before the process does: a process that exits while a thread of its own
// still runs, even one that only waits, dies now and then under Wine by a segmentation
// fault in its own exit, after main has returned its code. So the threads are stopped and
// waited for when the C run-time runs its exit handlers, before ExitProcess.
//
// platform.hpp comes before <windows.h>, as in win32.cpp.
#include "platform/platform.hpp"
#include "platform/win32/win32_calls.hpp"
#include "platform/win32/win32_files.hpp"

#include <windows.h>

#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
    // Never destroyed: Stop ends its threads at the process's exit, and a file handed over
    // after that is flushed by whoever hands it over.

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

    // Lets the threads flush what is still waiting, then ends them and waits until each
    // has returned.
    void Stop() {
        EnterCriticalSection(&lock_);
        stopping_ = true;
        threads_ = 0;
        std::vector<KernelHandle> threads;
        threads.swap(handles_);
        LeaveCriticalSection(&lock_);
        WakeAllConditionVariable(&work_);
        for (const KernelHandle& thread : threads) WaitForSingleObject(thread.get(), INFINITE);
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

    static void StopAtExit();

    // Under lock_.
    void StartThreads() {
        if (started_) return;
        started_ = true;
        // Without the exit handler the threads would outlive main: none is started then.
        if (std::atexit(&Flusher::StopAtExit) != 0) return;
        for (int i = 0; i < kFlushThreads; ++i) {
            KernelHandle thread(CreateThread(nullptr, 0, &Flusher::Run, this, 0, nullptr));
            if (!thread.valid()) continue;
            handles_.push_back(std::move(thread));
            ++threads_;
        }
    }

    void Work() {
        EnterCriticalSection(&lock_);
        for (;;) {
            while (waiting_.empty() && !stopping_) SleepConditionVariableCS(&work_, &lock_, INFINITE);
            if (waiting_.empty()) break;
            WaitingFile file = std::move(waiting_.front());
            waiting_.pop_front();
            ++running_;
            LeaveCriticalSection(&lock_);
            Flush(std::move(file));
            EnterCriticalSection(&lock_);
            --running_;
            if (waiting_.empty() && running_ == 0) WakeAllConditionVariable(&done_);
        }
        LeaveCriticalSection(&lock_);
    }

    void Flush(WaitingFile file) {
        const bool flushed = Win32SystemCalls().FlushFileBuffers(file.file.get()) != 0;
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
    std::vector<KernelHandle> handles_;
    int threads_ = 0;
    bool started_ = false;
    bool stopping_ = false;
    Status firstError_ = 0;
};

Flusher& TheFlusher() {
    static Flusher* flusher = new Flusher;
    return *flusher;
}

void Flusher::StopAtExit() {
    TheFlusher().Stop();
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
