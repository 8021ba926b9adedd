// Conversions of wide strings, whichever width wchar_t has: UTF-16 code units on Windows
// or code points on POSIX.
#pragma once

#include <string>

namespace vlto::update {

// A wide string from UTF-16 code units. Where wchar_t is 16 bits wide the units are the
// string; where it is 32 bits wide each surrogate pair becomes the one code point it
// stands for, and a lone surrogate keeps its own value so that nothing is lost.
std::wstring WideFromUtf16(const std::u16string& units);

// The same conversion on a wide string that holds one UTF-16 code unit per character,
// done in place, so that a long string is never held twice.
void JoinSurrogatePairs(std::wstring& units);

// Encodes `text` as UTF-8. A lone surrogate, which no character stands for, becomes
// U+FFFD.
std::string Utf8FromWide(const std::wstring& text);
// Decodes UTF-8 that is known to be valid (a path of a parsed release index): code points
// on POSIX, UTF-16 code units with surrogate pairs on Windows.
std::wstring WideFromUtf8(const std::string& text);

}  // namespace vlto::update
