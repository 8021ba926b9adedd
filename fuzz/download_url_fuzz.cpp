// Arbitrary 16-bit code units, low byte first as the manifest stores them, as an entry:
// the URL it is requested from and the path it is installed at.

#include "platform/platform.hpp"
#include "update/download_url.hpp"
#include "update/entry_path.hpp"
#include "update/wide_text.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The units as the manifest reader hands them over.
std::wstring WideFromUnits(const std::uint8_t* data, std::size_t size) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    return vlto::update::WideFromUtf16(units);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vlto::platform::InitializePaths();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring entry = WideFromUnits(data, size);

    // The request line carries only printable ASCII, and never a backslash; the entry
    // brings no query, fragment or escape of its own: only unreserved bytes, slashes and
    // whole %XX escapes.
    const std::string url = vlto::update::DownloadUrl(L"http://127.0.0.1/", entry);
    for (std::size_t i = 0; i < url.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(url[i]);
        if (byte <= 0x20 || byte >= 0x7F || byte == '\\') std::abort();
        if (i < 17) continue;  // the base
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~' || byte == '/';
        if (unreserved) continue;
        if (byte != '%' || i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
            std::abort();
        }
        i += 2;
    }

    // An accepted entry names a relative path of at least one element, none of them "..".
    if (vlto::update::IsAcceptableEntry(entry)) {
        const boost::filesystem::path path = vlto::update::EntryPath(entry);
        if (path.empty() || !path.is_relative()) std::abort();
        for (const boost::filesystem::path& element : path) {
            if (element == "..") std::abort();
        }
        // Its line in a release index, when it has one, holds no backslash.
        std::string indexPath;
        if (vlto::update::EntryIndexPath(entry, indexPath) &&
            indexPath.find('\\') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
