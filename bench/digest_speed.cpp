// The updater's SHA-256 over one file, timed inside the process so that the start of the
// program (Wine's above all) stays out of the figure; then the same number of bytes hashed
// from a buffer in memory, which leaves the reads out as well. Prints on one line the
// file's digest in hex, its length in bytes, the seconds for the file and those for memory.

#include "update/sha256.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: digest_speed FILE\n");
        return 2;
    }
    vlto::update::Sha256Digest digest{};
    std::uint64_t length = 0;
    const auto started = std::chrono::steady_clock::now();
    const vlto::platform::Status status =
        vlto::update::Sha256OfFile(boost::filesystem::path(argv[1]), digest, length);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    if (status != 0) {
        std::fprintf(stderr, "digest_speed: cannot read %s (system error %d)\n", argv[1], status);
        return 1;
    }

    // A buffer of the size the file reader uses, so that it stays in the CPU's caches.
    std::vector<char> buffer(64 * 1024, 'x');
    const auto memory_started = std::chrono::steady_clock::now();
    vlto::update::Sha256 sha;
    for (std::uint64_t done = 0; done < length; done += buffer.size()) {
        sha.Add(buffer.data(), buffer.size());
    }
    const vlto::update::Sha256Digest unused = sha.Finish();
    const std::chrono::duration<double> memory_elapsed =
        std::chrono::steady_clock::now() - memory_started;
    (void)unused;

    std::printf("%s %llu %.6f %.6f\n", vlto::update::HexDigest(digest).c_str(),
                static_cast<unsigned long long>(length), elapsed.count(), memory_elapsed.count());
    return 0;
}
