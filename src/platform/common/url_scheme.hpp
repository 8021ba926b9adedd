// Whether a URL is of a scheme, for both engines and the policy, in the text type each holds
// its URLs in.
#pragma once

#include <cstddef>
#include <string_view>

namespace vlto::platform {

// Whether `url` begins with `prefix`, written in lower case (a scheme with its colon, and
// the slashes when they are to be matched too). Letters compare without regard to case,
// as schemes do; only ASCII ones are folded, so that no other character passes for one.
template <typename Char>
bool HasScheme(std::basic_string_view<Char> url, std::basic_string_view<Char> prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const Char c = url[i];
        const Char folded = c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
        if (folded != prefix[i]) return false;
    }
    return true;
}

inline bool HasScheme(std::string_view url, std::string_view prefix) {
    return HasScheme<char>(url, prefix);
}
inline bool HasScheme(std::wstring_view url, std::wstring_view prefix) {
    return HasScheme<wchar_t>(url, prefix);
}

}  // namespace vlto::platform
