// The console of a console program that a window program started. Windows gives such a
// program a console, and a window for it, of its own; the updater writes nothing to it,
// so the window would only stand empty on the user's screen for the whole pass.
#include "platform/platform.hpp"

#include <windows.h>

namespace vlto::platform {

void DetachOwnConsole() {
    // A console made for this process lists this process alone. One it shares with the
    // program that started it (a command prompt, say) lists that program too, and stays.
    DWORD attached[2];
    if (GetConsoleProcessList(attached, 2) == 1) FreeConsole();
}

}  // namespace vlto::platform
