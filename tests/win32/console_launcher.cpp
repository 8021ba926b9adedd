// Starts a program as an application's launcher would, with CreateProcessW's default
// flags, and records what became of the consoles. Built twice: as gui_launcher, a window
// program with no console, and as console_launcher, a console program.
// Usage: LAUNCHER PROGRAM [ARGUMENTS]...   (the rest of the command line, as it is)
// It looks once the test says the program has reached the state to look at: when a file
// <exe>.look appears beside it (within two minutes of the start), holding the number of
// console windows the test expects. Console windows come and go a little after the
// console itself, so it then counts them until that many stand or 30 s have passed, and
// records in <exe>.log, while the program still runs:
//   "own console processes N"  the processes attached to its own console (0: none)
//   "program attached yes|no"  whether the program is one of them (asked only when it
//                              has a console of its own)
//   "program's console yes|no" whether the program has a console it could attach to
//                              (asked only when it has none of its own)
//   "console windows N"        the visible console windows on the desktop, as last counted
// and once the program has ended (at most 60 s later), "program exit N".
#include "command_line_log.hpp"

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

BOOL CALLBACK CountConsoleWindow(HWND window, LPARAM count) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    // Windows' own console class, and Wine's.
    if (IsWindowVisible(window) &&
        (std::wcscmp(name, L"ConsoleWindowClass") == 0 || std::wcscmp(name, L"WineConsoleClass") == 0)) {
        ++*reinterpret_cast<int*>(count);
    }
    return TRUE;
}

// The command line after this program's own name.
std::wstring RestOfCommandLine() {
    const wchar_t* line = GetCommandLineW();
    bool quoted = false;
    for (; *line != 0 && (quoted || (*line != L' ' && *line != L'\t')); ++line) {
        if (*line == L'"') quoted = !quoted;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

int CountConsoleWindows() {
    int windows = 0;
    EnumWindows(CountConsoleWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// Waits for <exe>.look and gives the number it holds, or -1 when none came.
int AwaitTheLook() {
    const std::wstring look = vlto::fixture::OwnPath() + L".look";
    for (int waited = 0; waited < 120000; waited += 20) {
        HANDLE file = CreateFileW(look.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            char text[16] = {};
            DWORD got = 0;
            const BOOL read = ReadFile(file, text, sizeof text - 1, &got, nullptr);
            CloseHandle(file);
            // The test writes the file beside and renames it, so a present file is whole.
            if (read && got > 0) return std::atoi(text);
        }
        Sleep(20);
    }
    return -1;
}

int Launch() {
    std::wstring command = RestOfCommandLine();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started)) {
        vlto::fixture::RecordLine("not started " + std::to_string(GetLastError()));
        return 1;
    }
    const int expectedWindows = AwaitTheLook();
    if (expectedWindows < 0) vlto::fixture::RecordLine("no look asked for");
    int windows = CountConsoleWindows();
    for (int waited = 0; windows != expectedWindows && waited < 30000; waited += 20) {
        Sleep(20);
        windows = CountConsoleWindows();
    }
    DWORD attached[16];
    const DWORD own = GetConsoleProcessList(attached, 16);
    vlto::fixture::RecordLine("own console processes " + std::to_string(own));
    if (own != 0) {
        bool found = false;
        for (DWORD i = 0; i < own && i < 16; ++i) found = found || attached[i] == started.dwProcessId;
        vlto::fixture::RecordLine(std::string("program attached ") + (found ? "yes" : "no"));
    }
    if (own == 0) {
        const bool attachable = AttachConsole(started.dwProcessId) != 0;
        if (attachable) FreeConsole();
        vlto::fixture::RecordLine(std::string("program's console ") + (attachable ? "yes" : "no"));
    }
    vlto::fixture::RecordLine("console windows " + std::to_string(windows));
    WaitForSingleObject(started.hProcess, 60000);
    DWORD exitCode = 0;
    GetExitCodeProcess(started.hProcess, &exitCode);
    vlto::fixture::RecordLine("program exit " + std::to_string(exitCode));
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return 0;
}

}  // namespace

#ifdef VLTO_WINDOW_LAUNCHER
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return Launch(); }
#else
int wmain() { return Launch(); }
#endif
