// Holds the desktop of its Wine prefix for as long as it runs, as Windows always has one:
// Wine starts `explorer.exe /desktop` on a prefix's first window call and stops it a few
// seconds after the last program that used it, so without a holder a measured program
// would pay that start whenever it happens to make the first window call. Prints the
// seconds its own first window call took (the desktop's start when none was running),
// then runs until it is ended.
#include <windows.h>

#include <cstdio>

int main() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER before{};
    LARGE_INTEGER after{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&before);
    const HWND desktop = GetDesktopWindow();
    QueryPerformanceCounter(&after);
    std::printf("desktop %s %.6f\n", desktop != nullptr ? "ready" : "missing",
                static_cast<double>(after.QuadPart - before.QuadPart) /
                    static_cast<double>(frequency.QuadPart));
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
