#include "update/download_url.hpp"

#include "update/wide_text.hpp"

namespace vlto::update {

std::string DownloadUrl(const std::wstring& baseUrl, const std::wstring& entry) {
    static const char kHexDigits[] = "0123456789ABCDEF";
    // The two are joined before encoding, so that the rules apply to the URL as a whole,
    // as the request will carry it.
    const std::string text = Utf8FromWide(baseUrl + entry);
    std::string url;
    url.reserve(text.size());
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            url += '/';
        } else if (byte <= 0x20 || byte >= 0x7F) {
            url += '%';
            url += kHexDigits[byte >> 4];
            url += kHexDigits[byte & 0x0F];
        } else {
            url += c;
        }
    }
    return url;
}

}  // namespace vlto::update
