/*
 * Builds one shared table on first use; a replaced member affects later callers.
 */
#include "platform/win32/win32_calls.hpp"

namespace vlto::platform {

Win32Calls& Win32SystemCalls() {
    static Win32Calls calls{&::FlushFileBuffers, &::InternetConnectW};
    return calls;
}

}  // namespace vlto::platform
