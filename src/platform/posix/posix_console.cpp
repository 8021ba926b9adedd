// A POSIX program has no console of its own to give up: a terminal is its parent's.
#include "platform/platform.hpp"

namespace vlto::platform {

void DetachOwnConsole() {}

}  // namespace vlto::platform
