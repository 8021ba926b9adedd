#include "update/download_url.hpp"

#include "update/wide_text.hpp"

#include <cstddef>
#include <cstdint>

namespace vlto::update {
namespace {

bool IsControl(wchar_t c) {
    const auto value = static_cast<std::uint32_t>(c);
    return value < 0x20 || value == 0x7F;
}

wchar_t LowerAscii(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Whether `text` begins with `prefix` (lower case ASCII), whatever the case of `text`.
bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (LowerAscii(text[i]) != prefix[i]) return false;
    return true;
}

bool EqualsNoCase(const std::wstring& text, const std::wstring& lowerCase) {
    return text.size() == lowerCase.size() && StartsWithNoCase(text, lowerCase);
}

// The characters a URL path carries as themselves, whatever part of it they are in.
bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// `text` as a file: URL's reader takes it: each %XX escape decoded to its byte, and every
// backslash, written or decoded, read as a slash. A % that starts no escape stays.
std::wstring DecodedFileUrlPart(const std::wstring& text) {
    std::wstring decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        if (c == L'%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            c = static_cast<wchar_t>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        }
        decoded += c == L'\\' ? L'/' : c;
    }
    return decoded;
}

// A file: URL's part after "file:", decoded, names a file of this machine and leaves no
// room for an entry to name another.
bool IsLocalFileUrlPart(const std::wstring& rest) {
    for (wchar_t c : rest)
        if (IsControl(c)) return false;
    std::wstring path = rest;
    if (rest.compare(0, 2, L"//") == 0) {
        const std::size_t pathStart = rest.find(L'/', 2);
        // No path after the host: the first entry would go on naming the host.
        if (pathStart == std::wstring::npos) return false;
        const std::wstring host = rest.substr(2, pathStart - 2);
        if (!host.empty() && !EqualsNoCase(host, L"localhost")) return false;
        path = rest.substr(pathStart);
    }
    // Two separators first make the path a UNC path: \\host\share.
    if (path.compare(0, 2, L"//") == 0) return false;
    // Only separators: an entry that begins with one would turn it into a UNC path.
    return path.find_first_not_of(L'/') != std::wstring::npos;
}

}  // namespace

bool IsAllowedBaseUrl(const std::wstring& baseUrl) {
    std::wstring url;
    url.reserve(baseUrl.size());
    for (wchar_t c : baseUrl) {
        if (IsControl(c)) return false;
        // The request carries a backslash as a slash (see DownloadUrl).
        url += c == L'\\' ? L'/' : c;
    }
    if (StartsWithNoCase(url, L"http://") || StartsWithNoCase(url, L"https://")) return true;
    const std::wstring file = L"file:";
    if (!StartsWithNoCase(url, file)) return false;
    return IsLocalFileUrlPart(DecodedFileUrlPart(url.substr(file.size())));
}

std::string BrokenBaseUrlRule(const std::wstring& baseUrl) {
    for (wchar_t c : baseUrl) {
        if (IsControl(c)) return "the base URL must hold no control characters";
    }
    if (!IsAllowedBaseUrl(baseUrl)) {
        if (StartsWithNoCase(baseUrl, L"file:")) {
            return "a file: base URL must name this machine: no other host, no network share";
        }
        return "the base URL must be an http:// or https:// URL, or a file: URL of this machine";
    }
    if (baseUrl.back() != L'/' && baseUrl.back() != L'\\')
        return "the base URL must end with '/': each entry is appended to it as it is";
    return {};
}

std::string DownloadUrl(const std::wstring& baseUrl, const std::wstring& entry) {
    static const char kHexDigits[] = "0123456789ABCDEF";
    // The two are converted together, so that a surrogate pair split between them is one
    // character; the entry's bytes begin where the base's own conversion stops agreeing.
    const std::string text = Utf8FromWide(baseUrl + entry);
    const std::string base = Utf8FromWide(baseUrl);
    std::size_t entryStart = 0;
    while (entryStart < base.size() && entryStart < text.size() && base[entryStart] == text[entryStart])
        ++entryStart;
    std::string url;
    url.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        const bool inEntry = i >= entryStart;
        if (byte == '\\' || (inEntry && byte == '/')) {
            url += '/';
        } else if (inEntry ? !IsUnreserved(byte) : (byte <= 0x20 || byte >= 0x7F)) {
            url += '%';
            url += kHexDigits[byte >> 4];
            url += kHexDigits[byte & 0x0F];
        } else {
            url += static_cast<char>(byte);
        }
    }
    return url;
}

}  // namespace vlto::update
