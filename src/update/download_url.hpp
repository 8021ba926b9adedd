// The URL an entry is downloaded from, and which base URLs may name a download server.
#pragma once

#include <string>

namespace vlto::update {

// The base URL followed directly by the entry, in the form the request carries, as UTF-8:
// backslashes become `/` in both. In the base URL, spaces, control characters and
// everything outside ASCII are percent-encoded and every other character passes as it
// is, so that its query or port stay what they are. In the entry, every byte outside the
// unreserved set (letters, digits, `-`, `.`, `_`, `~`) and `/` is percent-encoded, so
// that `#`, `?`, `%` and the like name the file and never another resource.
std::string DownloadUrl(const std::wstring& baseUrl, const std::wstring& entry);

// Whether `baseUrl` may name the download server: an http:// or https:// URL, or a file:
// URL of this machine. The scheme is compared without regard to case, and the URL is
// judged in the form the request carries it, backslashes as slashes. A file: URL is
// judged with its percent escapes decoded too, and is refused when it could reach a
// network share: a host other than localhost (file://host/), a path that begins with two
// separators (file:////host/, file://\\host, file:\\\\host), or a path of separators
// alone, to which the first entry would add the host. Everything else is refused: plain
// paths, other schemes, an empty string, and any URL that holds a control character.
bool IsAllowedBaseUrl(const std::wstring& baseUrl);

// The rule a base URL breaks, in words for the person who wrote it; empty when it breaks
// none. Beyond IsAllowedBaseUrl, a base URL must end with `/` (or `\`): each entry is
// appended to it as it is, so that without it every file would be asked for at a name
// the release does not have.
std::string BrokenBaseUrlRule(const std::wstring& baseUrl);

}  // namespace vlto::update
