// Stands in for the application's update interface: records how it was started and, unless
// the updater started it (its argument then begins with "-i"), opens a top-level window
// titled "Velto_Update" and runs until it is killed. After the window exists it records
// the line "window <process id>", which a test waits for. Started with a file's path as its
// argument, it first opens that file the way a running program holds its own files
// (shared for reading and writing, not for deletion), so that nothing can replace the file
// until the process has ended.
//
// The same source is built under other names too, as look-alikes: programs that open a
// window with the same title but are not the application's update interface.
#include "command_line_log.hpp"

#include <shellapi.h>

#include <string>

namespace {

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The first argument, if there is one.
std::wstring FirstArgument() {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr) return {};
    const std::wstring first = count > 1 ? arguments[1] : L"";
    LocalFree(arguments);
    return first;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    vlto::fixture::RecordCommandLine();
    const std::wstring argument = FirstArgument();
    if (argument.rfind(L"-i", 0) == 0) return 0;  // started by the updater
    // Closed by the system when the process ends, however it ends.
    if (!argument.empty() &&
        CreateFileW(argument.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr) == INVALID_HANDLE_VALUE) {
        return 4;
    }

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"VltoTestUpdateWindow";
    if (RegisterClassW(&windowClass) == 0) return 2;
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Velto_Update", WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 320, 200, nullptr, nullptr, instance,
                                  nullptr);
    if (window == nullptr) return 3;
    ShowWindow(window, SW_SHOWNORMAL);
    vlto::fixture::RecordLine("window " + std::to_string(GetCurrentProcessId()));

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
