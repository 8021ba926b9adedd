// Stands in for the application's main program: records how it was started, then exits.
#include "command_line_log.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    vlto::fixture::RecordCommandLine();
    return 0;
}
