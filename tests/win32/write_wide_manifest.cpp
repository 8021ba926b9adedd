// The application's side of a manifest, as a 16-bit wchar_t Windows program writes it:
// a std::vector<std::wstring> through Boost's text_oarchive over a text-mode std::ofstream.
// Usage: write_wide_manifest INPUT OUTPUT
// INPUT is UTF-8 text with one string per line (the base URL first, then the entries);
// a final line feed ends the last string and adds none.
#include <windows.h>

#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    std::ifstream input(argv[1], std::ios::binary);
    if (!input) return 3;
    std::stringstream text;
    text << input.rdbuf();

    std::vector<std::wstring> strings;
    std::string line;
    std::istringstream lines(text.str());
    while (std::getline(lines, line)) strings.push_back(FromUtf8(line));

    // Text mode, as the application opens it: every LF byte goes out as CR LF.
    std::ofstream output(argv[2]);
    if (!output) return 4;
    {
        boost::archive::text_oarchive archive(output);
        archive << strings;
    }
    output.close();
    return output ? 0 : 5;
}
