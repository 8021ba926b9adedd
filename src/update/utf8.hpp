// UTF-8 for wide strings, whichever width wchar_t has: UTF-16 code units on Windows
// (surrogate pairs are joined) or code points on POSIX.
#pragma once

#include <string>

namespace vlto::update {

// Encodes `text` as UTF-8. A lone surrogate, which no character stands for, becomes
// U+FFFD.
std::string Utf8FromWide(const std::wstring& text);

}  // namespace vlto::update
