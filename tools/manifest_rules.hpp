// What the updater refuses in a manifest, asked of the updater's own checks, so that the
// vendor's tool turns away at writing time what would be refused at run time, and says
// which rule it breaks.
#pragma once

#include <string>

namespace vlto::manifest {

// Why the updater would fetch nothing from `baseUrl` (UTF-16), or empty when it would.
std::string BaseUrlProblem(const std::u16string& baseUrl);
// The same for the wide text the manifest's reader gives.
std::string BaseUrlProblem(const std::wstring& baseUrl);

// Why the updater would refuse `entry` (UTF-16) whatever the release holds, or empty.
// `indexPath` receives the path under which a release index must list it.
std::string EntryProblem(const std::u16string& entry, std::string& indexPath);
std::string EntryProblem(const std::wstring& entry, std::string& indexPath);

}  // namespace vlto::manifest
