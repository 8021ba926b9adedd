/*
 * Converts between UTF-16 units, wide strings and UTF-8 for either width of wchar_t. Both routes
 * out of UTF-16 recognise surrogate pairs with the same helpers, but they differ on a lone
 * surrogate: JoinSurrogatePairs keeps it, while Utf8FromWide replaces it. WideFromUtf8 goes the
 * other way and splits large code points again where wchar_t has 16 bits.
 */
#include "update/wide_text.hpp"

#include <cstdint>

namespace vlto::update {
namespace {

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::uint32_t JoinSurrogates(std::uint32_t high, std::uint32_t low) {
    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Expects a code point up to 0x10FFFF that is no surrogate, which Utf8FromWide ensures. 0x20AC
// takes the three-byte branch and becomes E2 82 AC.
void Append(std::string& out, std::uint32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

}  // namespace

std::wstring WideFromUtf16(const std::u16string& units) {
    std::wstring wide(units.begin(), units.end());
    JoinSurrogatePairs(wide);
    return wide;
}

void JoinSurrogatePairs(std::wstring& units) {
    if constexpr (sizeof(wchar_t) > sizeof(char16_t)) {
        // Each pair shrinks to one character, so what is written never overtakes what is
        // still to be read.
        std::size_t out = 0;
        for (std::size_t i = 0; i < units.size(); ++i) {
            const std::uint32_t unit = static_cast<std::uint32_t>(units[i]);
            // A high surrogate at the very end has no partner to read, so the length is tested
            // first and the unit is kept as it is.
            if (IsHighSurrogate(unit) && i + 1 < units.size() &&
                IsLowSurrogate(static_cast<std::uint32_t>(units[i + 1]))) {
                units[out++] = static_cast<wchar_t>(
                    JoinSurrogates(unit, static_cast<std::uint32_t>(units[i + 1])));
                ++i;
                continue;
            }
            units[out++] = units[i];
        }
        // Cuts off the leftover units behind the last one written, one for each pair joined.
        units.resize(out);
    } else {
        (void)units;  // UTF-16 units are the wide string already.
    }
}

std::string Utf8FromWide(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t point = static_cast<std::uint32_t>(text[i]);
        // Pairs are joined at either width, so a 32-bit string that still holds UTF-16 units is
        // encoded correctly too.
        if (IsHighSurrogate(point) && i + 1 < text.size() &&
            IsLowSurrogate(static_cast<std::uint32_t>(text[i + 1]))) {
            point = JoinSurrogates(point, static_cast<std::uint32_t>(text[i + 1]));
            ++i;
        } else if (IsHighSurrogate(point) || IsLowSurrogate(point) || point > 0x10FFFF) {
            // Values above 0x10FFFF can occur only where wchar_t is 32 bits wide; UTF-8 has no
            // form for them.
            point = kReplacementCharacter;
        }
        Append(out, point);
    }
    return out;
}

std::wstring WideFromUtf8(const std::string& text) {
    std::wstring wide;
    // No sequence yields more characters than it has bytes, so this room suffices.
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone decides the length, and continuation bytes are not checked, hence
        // the need for valid input.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t point = length == 1 ? lead
                              : length == 2 ? (lead & 0x1Fu)
                              : length == 3 ? (lead & 0x0Fu)
                                            : (lead & 0x07u);
        // The second bound keeps a sequence cut short from being read past the end of the text.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        i += length;
        if (sizeof(wchar_t) == 2 && point > 0xFFFF) {
            point -= 0x10000;
            // The reverse of JoinSurrogates: 0x1F600 leaves 0xF600, whose upper bits 0x3D give
            // D83D and lower bits 0x200 give DE00.
            wide.push_back(static_cast<wchar_t>(0xD800 + (point >> 10)));
            wide.push_back(static_cast<wchar_t>(0xDC00 + (point & 0x3FF)));
        } else {
            wide.push_back(static_cast<wchar_t>(point));
        }
    }
    return wide;
}

}  // namespace vlto::update
