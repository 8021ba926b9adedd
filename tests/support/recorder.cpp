/*
 * Copies the recorder fixture into place and reads back the log its starts leave, once or by
 * polling until enough starts show.
 */
#include "support/recorder.hpp"

#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>

#include <thread>

namespace vlto::test {

void InstallRecorder(const fs::path& file) {
    fs::create_directories(file.parent_path());
    fs::copy_file(fs::path(VLTO_FIXTURE_BIN_DIR) / "fixture_recorder", file,
                  fs::copy_options::overwrite_existing);
}

Starts StartsOf(const fs::path& program) {
    Starts starts;
    const std::optional<std::string> text = ContentOf(program.string() + ".log");
    if (!text) return starts;
    std::size_t begin = 0;
    for (std::size_t end; (end = text->find('\n', begin)) != std::string::npos; begin = end + 1) {
        std::vector<std::string> arguments;
        std::size_t at = begin;
        // The search may run past this line: a zero byte beyond `end`, or npos, the largest
        // size_t, ends the loop. The line "a\0b\0\n" gives {"a", "b"}.
        for (std::size_t zero; (zero = text->find('\0', at)) < end; at = zero + 1)
            arguments.push_back(text->substr(at, zero - at));
        if (at < end) arguments.push_back(text->substr(at, end - at));
        starts.push_back(arguments);
    }
    return starts;
}

Starts WaitForStarts(const fs::path& program, std::size_t count, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        Starts starts = StartsOf(program);
        // The log is read before the clock is checked, so even a zero bound gets one look.
        if (starts.size() >= count || std::chrono::steady_clock::now() > deadline) return starts;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vlto::test
