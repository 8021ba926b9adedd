// Writing an update manifest byte for byte as the application's 16-bit Windows writer
// does: a Boost text archive (text_oarchive) of a std::vector<std::wstring> written
// through a text-mode stream, so every LF byte, inside strings too, becomes CR LF.
#pragma once

#include <string>
#include <vector>

namespace vlto::manifest {

struct ManifestLayout {
    unsigned archiveVersion = 18;   // as Boost 1.74 writes it
    // The object preamble. A tracked list carries an object number after its class version.
    bool tracked = false;
    unsigned classVersion = 0;
    unsigned objectNumber = 0;
    unsigned itemVersion = 0;       // written only for archive versions above 3
    bool textMode = true;           // false: LF bytes stay LF (a binary-mode writer)
};

// The bytes of a manifest holding `strings` (UTF-16 code units), the base URL first.
std::string ManifestBytes(const std::vector<std::u16string>& strings,
                          const ManifestLayout& layout = {});

// UTF-16 from and to wide strings (on POSIX, code points above U+FFFF become pairs).
std::u16string Utf16FromWide(const std::wstring& text);
std::u16string Utf16FromUtf8(const std::string& text);

}  // namespace vlto::manifest
