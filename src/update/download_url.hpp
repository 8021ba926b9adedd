// The URL an entry is downloaded from.
#pragma once

#include <string>

namespace vlto::update {

// The base URL followed directly by the entry, in the form the request carries:
// backslashes become `/`, spaces, control characters and everything outside ASCII are
// percent-encoded as UTF-8, and every other character passes as it is.
std::string DownloadUrl(const std::wstring& baseUrl, const std::wstring& entry);

}  // namespace vlto::update
