// The transfer engine each platform implements in its own file (posix_transfers.cpp,
// win32_transfers.cpp), for that platform's table of calls.
#pragma once

#include "platform/platform.hpp"

namespace vlto::platform::detail {

Status NativeDownloadAll(DownloadQueue& queue);

}  // namespace vlto::platform::detail
