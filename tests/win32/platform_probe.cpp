// Runs one call of the Win32 platform layer and prints its status, so the Wine suite can
// hold single calls to their contract where the whole updater would hide the difference
// (the authenticity check also stops a cut or redirected download, for instance).
// Usage: platform_probe download URL TARGET [MAXBYTES]
//        platform_probe open FILE
//        platform_probe batch URL TARGET MAXBYTES [URL TARGET MAXBYTES]...
//        platform_probe timed-batch URL TARGET MAXBYTES WALLMS [URL TARGET MAXBYTES WALLMS]...
//        platform_probe held-batch URL TARGET MAXBYTES [URL TARGET MAXBYTES]...
//        platform_probe cached URL
//        platform_probe put-cached URL CONTENT
//        platform_probe many BASEURL DIRECTORY COUNT ROUNDS
//        platform_probe copy-checked FROM TO
//        platform_probe lock FILE      (0: held, -1: held by another process, or the error)
//        platform_probe failing-flush FROM TO
//        platform_probe flush-made-again FROM DIRECTORY
//        platform_probe kept-then-start ROOT
//        platform_probe kept-then-remove ROOT
//        platform_probe remove-directory DIRECTORY RESULT
//        platform_probe free-name FILE
//        platform_probe run PROGRAM [ARGUMENT]...
//        platform_probe arguments FILE [ARGUMENT]...
// Prints the status as a signed decimal number (0 for success) and exits with 0. A batch
// (DownloadAll, ids counted from 0 in the order given) prints the engine's status, then
// a line "finished ID STATUS" as each request ends, then "most_open N" (the most requests
// taken and not yet finished at once), "overlaps N" (how often the queue was entered
// while another call of it was still running) and "connects N" (how many connection
// handles the engine opened with InternetConnectW). A timed batch is a batch whose requests
// also carry a wall-time bound in milliseconds ("-" for none). A held batch is a batch
// whose queue, in its first Finished, works on the file that arrived until the targets of
// as many other requests as one server is allowed connections exist (within 30 s), as a
// slow disk would make it; it then also prints "started_while_held N", how many other
// targets existed when it went on. "cached" prints 1 when the
// Internet cache holds an entry for URL, 0 when it does not. "put-cached" puts an entry for URL holding CONTENT
// (ASCII) into the Internet cache, fresh for a day, and prints 0 or the error. "many" runs
// ROUNDS batches, each of COUNT requests for BASEURL f0.bin, f1.bin, … into DIRECTORY\d0
// (the first hundred), DIRECTORY\d1 and so on, and
// prints the first status that is not 0 (the engine's or a request's), or 0. "copy-checked" copies FROM to
// TO with a content check and prints the status, then 1 when another handle could open TO
// for writing while the check was reading the copy back, 0 when it could not.
// "failing-flush" makes every flush fail with ERROR_IO_DEVICE, copies FROM to TO with a
// check (which hands the copy to the flushing threads) and prints the copy's status, then
// MakeDurable's. "flush-made-again" copies FROM to DIRECTORY\a with a check, waits for its
// flush (MakeDurable), makes DIRECTORY\a new with WriteNewFile, renames it to
// DIRECTORY\b with Rename, and prints the rename's status and how many flushes it made.
// "kept-then-start" confines writes to ROOT, writes ROOT\held\x.txt (which keeps
// ROOT\held open), starts this program with StartProgram to remove that directory, and
// prints what came of the removal (waiting up to 60 s for it), or -2 when nothing came.
// "remove-directory" is that removal: it deletes DIRECTORY\x.txt, then DIRECTORY itself,
// and writes to the file RESULT the status, then 1 when DIRECTORY is still there (as one
// still open elsewhere stays until it is closed), 0 when it is not. "kept-then-remove"
// confines writes to ROOT, writes ROOT\gone\inner\x.txt, removes ROOT\gone with
// RemoveTree, and prints its status, then 1 when ROOT\gone is still there, 0 when not.
// "free-name" asks the pass's FreeNames whether FILE is free, with every status query
// failing (ERROR_ACCESS_DENIED), and prints 1 for free, 0 for taken: a name it answers from
// its listing of FILE's directory comes out free, one it has to query comes out taken.
// "run" runs PROGRAM with the ARGUMENTs through RunProgram and prints the program's exit
// code, or the call's failure as a negative number. "arguments" is such a program: it
// writes each ARGUMENT as the C run-time split it, one "[ARGUMENT]" a line, to FILE and
// exits with 7.
#include "platform/platform.hpp"
#include "platform/win32/win32_calls.hpp"
#include "update/pass_files.hpp"

#include <windows.h>
#include <wininet.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace platform = vlto::platform;

namespace {

std::string Narrow(const wchar_t* text) {
    std::string narrow;
    for (const wchar_t* c = text; *c != 0; ++c) narrow += static_cast<char>(*c);
    return narrow;
}

int OpenAndRead(const wchar_t* file) {
    platform::InputFile input;
    if (const platform::Status status = input.Open(platform::fs::path(file))) return status;
    char buffer[4096];
    std::size_t received = 0;
    do {
        if (const platform::Status status = input.Read(buffer, sizeof buffer, received)) return status;
    } while (received != 0);
    return 0;
}

// A batch that prints each outcome as it comes and notes how the engine used it.
class PrintingQueue : public platform::DownloadQueue {
public:
    void Add(const wchar_t* url, const wchar_t* target, const wchar_t* maxBytes,
             const wchar_t* wallMilliseconds = L"-") {
        platform::DownloadRequest request;
        request.id = requests_.size();
        request.url = Narrow(url);
        request.target = platform::fs::path(target);
        request.maxBytes = std::wcstoull(maxBytes, nullptr, 10);
        if (std::wcscmp(wallMilliseconds, L"-") != 0)
            request.wallTime = std::chrono::milliseconds(std::wcstoll(wallMilliseconds, nullptr, 10));
        requests_.push_back(request);
    }

    bool Next(platform::DownloadRequest& request) override {
        Enter();
        const bool more = next_ < requests_.size();
        if (more) {
            request = requests_[next_++];
            if (++open_ > mostOpen_) mostOpen_ = open_;
        }
        Leave();
        return more;
    }

    void Finished(const platform::DownloadRequest& request, platform::Status result) override {
        Enter();
        if (holdFirst_) {
            holdFirst_ = false;
            startedWhileHeld_ = OtherTargetsAfterHold(request.id);
        }
        --open_;
        lines_ += "finished " + std::to_string(request.id) + " " + std::to_string(result) + "\n";
        Leave();
    }

    void Print(platform::Status engine) const {
        std::printf("%d\n%smost_open %u\noverlaps %ld\nconnects %ld\n", engine, lines_.c_str(),
                    static_cast<unsigned>(mostOpen_), overlaps_, gConnects);
        if (startedWhileHeld_ >= 0) std::printf("started_while_held %d\n", startedWhileHeld_);
    }

    void HoldFirstFinished() { holdFirst_ = true; }

    static LONG gConnects;
    static HINTERNET WINAPI CountedConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port,
                                           LPCWSTR user, LPCWSTR password, DWORD service,
                                           DWORD flags, DWORD_PTR context) {
        InterlockedIncrement(&gConnects);
        return InternetConnectW(session, server, port, user, password, service, flags, context);
    }

private:
    void Enter() {
        if (InterlockedExchange(&inside_, 1) != 0) InterlockedIncrement(&overlaps_);
    }
    void Leave() { InterlockedExchange(&inside_, 0); }

    int OtherTargets(std::size_t except) const {
        int existing = 0;
        for (const platform::DownloadRequest& request : requests_) {
            if (request.id != except && GetFileAttributesW(request.target.c_str()) != INVALID_FILE_ATTRIBUTES)
                ++existing;
        }
        return existing;
    }

    int OtherTargetsAfterHold(std::size_t except) const {
        const int wanted = static_cast<int>(platform::kMaxConnectionsPerServer);
        for (int waited = 0; waited < 30000 && OtherTargets(except) < wanted; waited += 20) Sleep(20);
        return OtherTargets(except);
    }

    std::vector<platform::DownloadRequest> requests_;
    std::size_t next_ = 0;
    std::size_t open_ = 0;
    std::size_t mostOpen_ = 0;
    std::string lines_;
    LONG inside_ = 0;
    LONG overlaps_ = 0;
    bool holdFirst_ = false;
    int startedWhileHeld_ = -1;
};

LONG PrintingQueue::gConnects = 0;

// COUNT requests for numbered files under one base URL, each into a file of its own.
class CountingQueue : public platform::DownloadQueue {
public:
    CountingQueue(std::string base, std::wstring directory, unsigned long count)
        : base_(std::move(base)), directory_(std::move(directory)), count_(count) {}

    bool Next(platform::DownloadRequest& request) override {
        if (next_ == count_) return false;
        const std::string name = "f" + std::to_string(next_) + ".bin";
        // A hundred files to a directory, as releases have them: Wine looks a new name up
        // by reading its whole directory.
        const platform::fs::path directory =
            platform::fs::path(directory_) / ("d" + std::to_string(next_ / 100));
        if (next_ % 100 == 0) CreateDirectoryW(directory.c_str(), nullptr);
        request.id = next_++;
        request.url = base_ + name;
        request.target = directory / name;
        request.maxBytes = 1 << 20;
        return true;
    }
    void Finished(const platform::DownloadRequest&, platform::Status result) override {
        if (firstFailure_ == 0) firstFailure_ = result;
    }
    platform::Status firstFailure() const { return firstFailure_; }

private:
    std::string base_;
    std::wstring directory_;
    unsigned long count_;
    unsigned long next_ = 0;
    platform::Status firstFailure_ = 0;
};

// A check that passes everything, and tries meanwhile to open the copy for writing, as
// another process could, while its bytes are being read back.
class OpeningCheck : public platform::ContentCheck {
public:
    explicit OpeningCheck(const wchar_t* copy) : copy_(copy) {}
    void Add(const char*, std::size_t) override {
        if (tried_) return;
        tried_ = true;
        HANDLE other = CreateFileW(copy_, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (other != INVALID_HANDLE_VALUE) {
            writable_ = true;
            CloseHandle(other);
        }
    }
    bool Passed() override { return true; }
    bool writable() const { return writable_; }

private:
    const wchar_t* copy_;
    bool tried_ = false;
    bool writable_ = false;
};

// An entry for `url` in the Internet cache holding `content`, fresh for a day.
int PutCached(const wchar_t* url, const std::string& content) {
    wchar_t file[MAX_PATH] = {};
    if (!CreateUrlCacheEntryW(url, 0, L"", file, 0)) return static_cast<int>(GetLastError());
    HANDLE written = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (written == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    DWORD count = 0;
    const BOOL wrote = WriteFile(written, content.data(), static_cast<DWORD>(content.size()),
                                 &count, nullptr);
    CloseHandle(written);
    if (!wrote) return static_cast<int>(GetLastError());
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER later{};
    later.LowPart = now.dwLowDateTime;
    later.HighPart = now.dwHighDateTime;
    later.QuadPart += 24ULL * 3600 * 10000000;
    FILETIME expires{later.LowPart, later.HighPart};
    std::wstring headers = L"HTTP/1.1 200 OK\r\nContent-Length: " +
                           std::to_wstring(content.size()) + L"\r\n\r\n";
    if (!CommitUrlCacheEntryW(url, file, expires, now, NORMAL_CACHE_ENTRY, &headers[0],
                              static_cast<DWORD>(headers.size()), nullptr, nullptr)) {
        return static_cast<int>(GetLastError());
    }
    return 0;
}

// A check that passes everything.
class PassingCheck : public platform::ContentCheck {
public:
    void Add(const char*, std::size_t) override {}
    bool Passed() override { return true; }
};

BOOL WINAPI FailingFlush(HANDLE) {
    SetLastError(ERROR_IO_DEVICE);
    return FALSE;
}

LONG gFlushes = 0;
BOOL WINAPI CountedFlush(HANDLE file) {
    InterlockedIncrement(&gFlushes);
    return FlushFileBuffers(file);
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int FlushMadeAgain(const wchar_t* from, const std::wstring& directory) {
    platform::Win32SystemCalls().FlushFileBuffers = &CountedFlush;
    const platform::fs::path a = directory + L"\\a";
    PassingCheck check;
    if (const platform::Status copied = platform::Copy(platform::fs::path(from), a, &check)) return copied;
    if (const platform::Status durable = platform::MakeDurable({})) return durable;
    if (const platform::Status written = platform::WriteNewFile(a, "made again")) return written;
    const LONG before = gFlushes;
    const platform::Status renamed = platform::Rename(a, directory + L"\\b");
    std::printf("%d %ld\n", renamed, gFlushes - before);
    return 0;
}

platform::fs::path OwnPath() {
    std::vector<wchar_t> path(32768);
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return platform::fs::path(std::wstring(path.data(), length));
}

// Waits for the file `result`, written beside and renamed by another process, and prints
// what it holds, or -2 when it has not come after 60 s.
void PrintWhenItComes(const std::wstring& result) {
    for (int waited = 0; waited < 60000; waited += 20) {
        platform::InputFile input;
        char text[32] = {};
        std::size_t got = 0;
        if (input.Open(result) == 0 && input.Read(text, sizeof text - 1, got) == 0 && got > 0) {
            std::printf("%s\n", text);
            return;
        }
        Sleep(20);
    }
    std::printf("-2\n");
}

int KeptThenStart(const std::wstring& root) {
    platform::ConfineWritesTo(root);
    const std::wstring held = root + L"\\held";
    if (const platform::Status made = platform::MakeDirectories(held)) return made;
    if (const platform::Status written = platform::WriteNewFile(held + L"\\x.txt", "x")) return written;
    const std::wstring result = root + L"\\result.txt";
    const std::wstring arguments = L"remove-directory \"" + held + L"\" \"" + result + L"\"";
    if (const platform::Status started = platform::StartProgram(OwnPath(), arguments)) return started;
    PrintWhenItComes(result);
    return 0;
}

int RemoveAndTell(const std::wstring& directory, const std::wstring& result) {
    DWORD status = DeleteFileW((directory + L"\\x.txt").c_str()) ? 0 : GetLastError();
    if (status == 0 && !RemoveDirectoryW(directory.c_str())) status = GetLastError();
    const std::string text = std::to_string(status) + " " + (Exists(directory) ? "1" : "0");
    const std::wstring beside = result + L".new";
    HANDLE file = CreateFileW(beside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileExW(beside.c_str(), result.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}

int KeptThenRemove(const std::wstring& root) {
    platform::ConfineWritesTo(root);
    const std::wstring gone = root + L"\\gone";
    if (const platform::Status made = platform::MakeDirectories(gone + L"\\inner")) return made;
    if (const platform::Status written = platform::WriteNewFile(gone + L"\\inner\\x.txt", "x"))
        return written;
    const platform::Status removed = platform::RemoveTree(gone);
    std::printf("%d %d\n", removed, Exists(gone) ? 1 : 0);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const std::wstring command = argv[1];
    platform::Status status = 0;
    if (command == L"batch" && (argc - 2) % 3 == 0) {
        platform::Win32SystemCalls().InternetConnectW = &PrintingQueue::CountedConnect;
        PrintingQueue queue;
        for (int i = 2; i + 2 < argc; i += 3) queue.Add(argv[i], argv[i + 1], argv[i + 2]);
        queue.Print(platform::DownloadAll(queue));
        return 0;
    }
    if (command == L"held-batch" && (argc - 2) % 3 == 0) {
        PrintingQueue queue;
        for (int i = 2; i + 2 < argc; i += 3) queue.Add(argv[i], argv[i + 1], argv[i + 2]);
        queue.HoldFirstFinished();
        queue.Print(platform::DownloadAll(queue));
        return 0;
    }
    if (command == L"timed-batch" && (argc - 2) % 4 == 0) {
        PrintingQueue queue;
        for (int i = 2; i + 3 < argc; i += 4) queue.Add(argv[i], argv[i + 1], argv[i + 2], argv[i + 3]);
        queue.Print(platform::DownloadAll(queue));
        return 0;
    }
    if (command == L"copy-checked" && argc == 4) {
        OpeningCheck check(argv[3]);
        const platform::Status copied =
            platform::Copy(platform::fs::path(argv[2]), platform::fs::path(argv[3]), &check);
        std::printf("%d %d\n", copied, check.writable() ? 1 : 0);
        return 0;
    }
    if (command == L"failing-flush" && argc == 4) {
        platform::Win32SystemCalls().FlushFileBuffers = &FailingFlush;
        PassingCheck check;
        const platform::Status copied =
            platform::Copy(platform::fs::path(argv[2]), platform::fs::path(argv[3]), &check);
        const platform::Status durable = platform::MakeDurable({});
        std::printf("%d %d\n", copied, durable);
        return 0;
    }
    if (command == L"flush-made-again" && argc == 4) {
        if (const int failed = FlushMadeAgain(argv[2], argv[3])) std::printf("%d -1\n", failed);
        return 0;
    }
    if (command == L"kept-then-start" && argc == 3) {
        if (const int failed = KeptThenStart(argv[2])) std::printf("%d -1\n", failed);
        return 0;
    }
    if (command == L"remove-directory" && argc == 4) return RemoveAndTell(argv[2], argv[3]);
    if (command == L"kept-then-remove" && argc == 3) {
        if (const int failed = KeptThenRemove(argv[2])) std::printf("%d -1\n", failed);
        return 0;
    }
    if (command == L"cached" && argc == 3) {
        // Asking for the size alone: a present entry answers ERROR_INSUFFICIENT_BUFFER.
        DWORD size = 0;
        const BOOL found = GetUrlCacheEntryInfoW(argv[2], nullptr, &size);
        std::printf("%d\n", found || GetLastError() == ERROR_INSUFFICIENT_BUFFER ? 1 : 0);
        return 0;
    }
    if (command == L"many" && argc == 6) {
        const std::string base = Narrow(argv[2]);
        const std::wstring directory = argv[3];
        const unsigned long count = std::wcstoul(argv[4], nullptr, 10);
        const unsigned long rounds = std::wcstoul(argv[5], nullptr, 10);
        platform::Status first = 0;
        for (unsigned long round = 0; round < rounds && first == 0; ++round) {
            CountingQueue queue(base, directory, count);
            first = platform::DownloadAll(queue);
            if (first == 0) first = queue.firstFailure();
        }
        std::printf("%d\n", first);
        return 0;
    }
    if (command == L"put-cached" && argc == 4) {
        std::printf("%d\n", PutCached(argv[2], Narrow(argv[3])));
        return 0;
    }
    if (command == L"run") {
        std::vector<platform::NativeString> arguments(argv + 3, argv + argc);
        int exitCode = 0;
        const platform::Status ran = platform::RunProgram(argv[2], arguments, exitCode);
        std::printf("%d\n", ran != 0 ? -static_cast<int>(ran) : exitCode);
        return 0;
    }
    if (command == L"arguments") {
        std::wstring lines;
        for (int i = 3; i < argc; ++i) lines += L"[" + std::wstring(argv[i]) + L"]\n";
        HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 1;
        const int size = WideCharToMultiByte(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()),
                                             nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()), text.data(),
                            size, nullptr, nullptr);
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(file);
        return 7;
    }
    if (command == L"download" && (argc == 4 || argc == 5)) {
        const std::uint64_t maxBytes =
            argc == 5 ? std::wcstoull(argv[4], nullptr, 10) : platform::kUnboundedDownload;
        status = platform::Download(Narrow(argv[2]), platform::fs::path(argv[3]), maxBytes);
    } else if (command == L"open" && argc == 3) {
        status = OpenAndRead(argv[2]);
    } else if (command == L"lock" && argc == 3) {
        platform::ExclusiveLock lock;
        status = lock.Acquire(platform::fs::path(argv[2]));
        if (status == platform::kHeldElsewhere) status = -1;
    } else if (command == L"free-name" && argc == 3) {
        platform::Calls().QueryFile = [](const platform::fs::path&, platform::Links,
                                         platform::FileStatus&) -> platform::Status {
            return ERROR_ACCESS_DENIED;
        };
        vlto::update::FreeNames names;
        status = names.IsFree(platform::fs::path(argv[2])) ? 1 : 0;
    } else if (command == L"long-name" && argc == 4) {
        // 0 when the system's name for what stands at the path is the one expected.
        platform::NativeString name;
        status = platform::LongName(platform::fs::path(argv[2]), name);
        if (status == 0 && name != argv[3]) status = 1;
    } else {
        return 2;
    }
    std::printf("%d\n", status);
    return 0;
}
