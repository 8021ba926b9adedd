// Arbitrary 16-bit code units, low byte first as the manifest stores them, as an entry:
// the URL it is requested from and the path it is installed at.

#include "platform/platform.hpp"
#include "update/download_url.hpp"
#include "update/entry_path.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The units as the manifest reader hands them over: pairs joined where wchar_t holds
// code points, lone surrogates kept.
std::wstring WideFromUnits(const std::uint8_t* data, std::size_t size) {
    std::wstring text;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const unsigned unit = data[i] | (static_cast<unsigned>(data[i + 1]) << 8);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        if (sizeof(wchar_t) == 4 && high && i + 3 < size) {
            const unsigned next = data[i + 2] | (static_cast<unsigned>(data[i + 3]) << 8);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                text += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                i += 2;
                continue;
            }
        }
        text += static_cast<wchar_t>(unit);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vlto::platform::InitializePaths();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring entry = WideFromUnits(data, size);

    // The request line carries only printable ASCII, and never a backslash.
    const std::string url = vlto::update::DownloadUrl(L"http://127.0.0.1/", entry);
    for (char c : url) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || byte == '\\') std::abort();
    }

    // An accepted entry names a relative path of at least one element, none of them "..".
    if (vlto::update::IsAcceptableEntry(entry)) {
        const boost::filesystem::path path = vlto::update::EntryPath(entry);
        if (path.empty() || !path.is_relative()) std::abort();
        for (const boost::filesystem::path& element : path) {
            if (element == "..") std::abort();
        }
        if (vlto::update::EntryFileName(entry).empty()) std::abort();
    }
    return 0;
}
