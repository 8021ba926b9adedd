// Arbitrary bytes as an update manifest. The reader takes a file, so each input is written
// to one file in a private directory and read back from there.

#include "platform/platform.hpp"
#include "update/update_manifest.hpp"

#include <boost/filesystem/operations.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;

// A directory of this process's own, in memory where the system offers it, since every
// input is written once. It is removed when the fuzzer exits normally.
class ScratchFile {
public:
    ScratchFile() {
        const fs::path shm("/dev/shm");
        boost::system::error_code error;
        const fs::path base = fs::is_directory(shm, error) ? shm : fs::temp_directory_path();
        directory_ = base / fs::unique_path("vlto-manifest-fuzz-%%%%-%%%%-%%%%");
        fs::create_directories(directory_);
        file_ = directory_ / "update_self";
    }
    ~ScratchFile() {
        boost::system::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

    const fs::path& Write(const std::uint8_t* data, std::size_t size) const {
        std::FILE* out = std::fopen(file_.c_str(), "wb");
        if (out == nullptr) std::abort();
        if (size != 0 && std::fwrite(data, 1, size, out) != size) std::abort();
        if (std::fclose(out) != 0) std::abort();
        return file_;
    }

private:
    fs::path directory_;
    fs::path file_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vlto::platform::InitializePaths();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFile scratch;
    std::vector<std::wstring> list;
    const vlto::update::Outcome read =
        vlto::update::ReadUpdateManifest(scratch.Write(data, size), list);
    // A list read whole holds at least the base URL, and each string at least two bytes
    // of the file stand behind every code unit it has.
    if (!read.failed()) {
        if (list.empty()) std::abort();
        std::size_t units = 0;
        for (const std::wstring& text : list) units += text.size();
        if (units > size / 2) std::abort();
    }
    return 0;
}
