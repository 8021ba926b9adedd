#include "manifest_writer.hpp"

#include <cstdint>

namespace vlto::manifest {
namespace {

bool IsSurrogate(std::uint32_t point) { return point >= 0xD800 && point <= 0xDFFF; }

void AppendUtf16(std::u16string& out, std::uint32_t point) {
    if (point < 0x10000) {
        out += static_cast<char16_t>(point);
    } else {
        point -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (point >> 10));
        out += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    }
}

}  // namespace

std::string ManifestBytes(const std::vector<std::u16string>& strings, const ManifestLayout& layout) {
    // text_oarchive separates every number from the one before by a space, except that an
    // object number starts a new line; a string is its length, one space and its raw bytes,
    // and the archive ends with a line feed when it is destroyed.
    std::string text = "22 serialization::archive " + std::to_string(layout.archiveVersion);
    text += layout.tracked ? " 1" : " 0";
    text += " " + std::to_string(layout.classVersion);
    if (layout.tracked) text += "\n" + std::to_string(layout.objectNumber);
    text += " " + std::to_string(strings.size());
    if (layout.archiveVersion > 3) text += " " + std::to_string(layout.itemVersion);
    for (const std::u16string& string : strings) {
        text += " " + std::to_string(string.size()) + " ";
        // The writer dumps its 16-bit wchar_t array as it lies in memory: low byte first.
        for (char16_t unit : string) {
            text += static_cast<char>(unit & 0xFF);
            text += static_cast<char>(unit >> 8);
        }
    }
    text += '\n';

    if (!layout.textMode) return text;
    // A Windows text-mode stream writes every LF byte as CR LF, whatever it belongs to.
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 8);
    for (char byte : text) {
        if (byte == '\n') bytes += '\r';
        bytes += byte;
    }
    return bytes;
}

std::u16string Utf16FromWide(const std::wstring& text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
            out += static_cast<char16_t>(c);
        } else {
            AppendUtf16(out, static_cast<std::uint32_t>(c));
        }
    }
    return out;
}

std::u16string Utf16FromUtf8(const std::string& text) {
    // A byte that does not start or continue a well-formed sequence becomes U+FFFD, as a
    // decoder must; a manifest never carries such a byte on purpose.
    constexpr std::uint32_t kReplacement = 0xFFFD;
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t point = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            point = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, point = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, point = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, point = lead & 0x07, minimum = 0x10000;
        } else {
            out += static_cast<char16_t>(kReplacement);
            ++i;
            continue;
        }
        std::size_t taken = 1;
        bool valid = true;
        for (; taken <= extra; ++taken) {
            if (i + taken >= text.size()) {
                valid = false;
                break;
            }
            const auto next = static_cast<unsigned char>(text[i + taken]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            point = (point << 6) | (next & 0x3F);
        }
        if (valid && (point < minimum || point > 0x10FFFF || IsSurrogate(point))) valid = false;
        if (valid) {
            AppendUtf16(out, point);
            i += extra + 1;
        } else {
            out += static_cast<char16_t>(kReplacement);
            i += taken > 1 ? taken : 1;
        }
    }
    return out;
}

}  // namespace vlto::manifest
