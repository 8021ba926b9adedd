// What the commit's moves cost per file on this system, timed inside the process so that
// the program's start stays out of the figures. In DIRECTORY it makes COUNT installed
// files of 4 KiB in directories of PER_DIRECTORY files each (100 unless given, as the
// bench's releases are laid out: Wine looks a name that does not exist yet up by reading
// its whole directory, so the size of each directory counts), with their replacements
// beside them, then times, each over every file in turn, the two ways of swapping a
// release in while the old file stays as a backup:
//   moves: the installed file moved aside, the replacement moved in, the aside file moved
//          into update_backup\ (three MoveFileExW, as the commit and its finish do today);
//   links: a hard link to the installed file made in update_backup\ (CreateHardLinkW),
//          then the replacement moved over the installed name (one MoveFileExW).
// Prints one line per call: its name, how many were made and the milliseconds per call.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Seconds() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER value{};
        QueryPerformanceFrequency(&value);
        return value;
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

bool WriteFileOf(const std::wstring& name, char fill) {
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const std::string bytes(4096, fill);
    DWORD written = 0;
    const BOOL wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return wrote && written == bytes.size();
}

struct Names {
    std::wstring installed, replacement, aside, backup;
};

// One kind of call over every file, timed as a whole; false (with the call's error on
// stderr) when one of them failed, for then the figure would mean nothing.
template <typename Call>
bool Time(const char* label, const std::vector<Names>& files, Call call) {
    const double started = Seconds();
    for (const Names& names : files) {
        if (!call(names)) {
            std::fprintf(stderr, "commit_moves: %s failed: error %lu\n", label, GetLastError());
            return false;
        }
    }
    const double elapsed = Seconds() - started;
    std::printf("%s %zu %.3f\n", label, files.size(), elapsed * 1000.0 / static_cast<double>(files.size()));
    return true;
}

bool Prepare(const std::wstring& directory, const char* round, std::size_t count,
             std::size_t perDirectory, std::vector<Names>& files) {
    const std::wstring base = directory + L"\\" + std::wstring(round, round + std::strlen(round));
    const std::wstring backup = base + L"\\update_backup";
    if (!CreateDirectoryW(base.c_str(), nullptr) || !CreateDirectoryW(backup.c_str(), nullptr))
        return false;
    files.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const std::wstring folder = L"d" + std::to_wstring(i / perDirectory);
        if (i % perDirectory == 0 &&
            (!CreateDirectoryW((base + L"\\" + folder).c_str(), nullptr) ||
             !CreateDirectoryW((backup + L"\\" + folder).c_str(), nullptr)))
            return false;
        const std::wstring name = folder + L"\\f" + std::to_wstring(i) + L".dat";
        Names names{base + L"\\" + name, base + L"\\" + name + L".vlto-new",
                    base + L"\\" + name + L".vlto-old", backup + L"\\" + name};
        if (!WriteFileOf(names.installed, 'o') || !WriteFileOf(names.replacement, 'n')) return false;
        files.push_back(names);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: commit_moves DIRECTORY COUNT [PER_DIRECTORY]\n");
        return 2;
    }
    const std::string narrow(argv[1]);
    const std::wstring directory(narrow.begin(), narrow.end());
    const std::size_t count = std::strtoul(argv[2], nullptr, 10);
    const std::size_t perDirectory = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 100;
    if (count == 0 || perDirectory == 0) {
        std::fprintf(stderr, "commit_moves: COUNT and PER_DIRECTORY are positive numbers\n");
        return 2;
    }
    const DWORD through = MOVEFILE_WRITE_THROUGH;
    const DWORD over = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    std::vector<Names> files;
    if (!Prepare(directory, "moves", count, perDirectory, files)) {
        std::fprintf(stderr, "commit_moves: cannot make the files: error %lu\n", GetLastError());
        return 1;
    }
    const bool moved =
        Time("MoveFileExW-aside", files, [&](const Names& n) { return MoveFileExW(n.installed.c_str(), n.aside.c_str(), through); }) &&
        Time("MoveFileExW-in", files, [&](const Names& n) { return MoveFileExW(n.replacement.c_str(), n.installed.c_str(), over); }) &&
        Time("MoveFileExW-backup", files, [&](const Names& n) { return MoveFileExW(n.aside.c_str(), n.backup.c_str(), over); });
    if (!moved) return 1;
    if (!Prepare(directory, "links", count, perDirectory, files)) {
        std::fprintf(stderr, "commit_moves: cannot make the files: error %lu\n", GetLastError());
        return 1;
    }
    const bool linked =
        Time("CreateHardLinkW-backup", files, [&](const Names& n) { return CreateHardLinkW(n.backup.c_str(), n.installed.c_str(), nullptr); }) &&
        Time("MoveFileExW-over", files, [&](const Names& n) { return MoveFileExW(n.replacement.c_str(), n.installed.c_str(), over); });
    return linked ? 0 : 1;
}
