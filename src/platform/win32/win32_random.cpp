// The system's random source on Windows.
#include "platform/common/native_calls.hpp"
#include "platform/platform.hpp"

#include <windows.h>
#include <ntsecapi.h>

#include <algorithm>

namespace vlto::platform::native {

Status ReadRandom(std::uint8_t* bytes, std::size_t size) {
    // RtlGenRandom (advapi32's SystemFunction036) is the source the C run-time's rand_s
    // draws from; it needs no provider handle and no DLL beyond those already linked.
    std::size_t filled = 0;
    while (filled < size) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size - filled, 0x10000));
        if (!RtlGenRandom(bytes + filled, chunk)) {
            // It does not always say why; a failure still reads as one.
            const DWORD error = GetLastError();
            return error != 0 ? static_cast<Status>(error) : static_cast<Status>(ERROR_GEN_FAILURE);
        }
        filled += chunk;
    }
    return 0;
}

}  // namespace vlto::platform::native
