#include "release_index_writer.hpp"

#include "update/release_index.hpp"
#include "update/sha256.hpp"
#include "update/wide_text.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vlto::manifest {

namespace {

namespace fs = boost::filesystem;

constexpr std::string_view kSignatureSuffix = ".minisig";

// A name from the system in UTF-8: on POSIX the bytes as they are, UTF-8 by convention
// (the index check refuses them when they are not); on Windows the UTF-16 code units,
// where a lone surrogate, which no UTF-8 can carry, is refused here.
[[maybe_unused]] std::string Utf8FromNative(const std::string& name) { return name; }
[[maybe_unused]] std::string Utf8FromNative(const std::wstring& name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(name[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() &&
            static_cast<std::uint32_t>(name[i + 1]) >= 0xDC00 &&
            static_cast<std::uint32_t>(name[i + 1]) <= 0xDFFF) {
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            throw std::runtime_error("a name holds a lone surrogate, which UTF-8 cannot carry");
        }
    }
    return update::Utf8FromWide(name);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsLeftOut(const std::string& relative) {
    return relative == "update_index" || relative == "update_index.minisig" ||
           EndsWith(relative, kSignatureSuffix);
}

// The path of a walked file relative to the folder: the last `depth` + 1 elements of
// its path, in UTF-8, joined with '/'.
std::string RelativeUtf8(const fs::path& file, int depth) {
    std::vector<fs::path> elements(file.begin(), file.end());
    std::string relative;
    for (auto at = elements.end() - (depth + 1); at != elements.end(); ++at) {
        if (!relative.empty()) relative += '/';
        relative += Utf8FromNative(at->native());
    }
    return relative;
}

struct Listed {
    std::string path;  // as it stands in the index
    fs::path file;
};

std::vector<Listed> ListFiles(const fs::path& root) {
    if (!fs::is_directory(root)) {
        throw std::runtime_error(root.string() + ": not a directory");
    }
    std::vector<Listed> files;
    // Without directory_options::follow_directory_symlink the walk does not enter a link
    // to a directory; links of any kind are then skipped as entries.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const fs::file_status status = it->symlink_status();
        if (!fs::is_regular_file(status)) continue;
        std::string relative = RelativeUtf8(it->path(), it.depth());
        if (IsLeftOut(relative)) continue;
        if (!update::IsIndexablePath(relative)) {
            throw std::runtime_error(it->path().string() +
                                     ": this name cannot stand in a release index");
        }
        files.push_back({std::move(relative), it->path()});
    }
    std::sort(files.begin(), files.end(),
              [](const Listed& a, const Listed& b) { return a.path < b.path; });
    return files;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), after H. Hinnant's
// well-known algorithm.
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string ReleaseIndexText(const fs::path& releaseDirectory, std::uint64_t sequence) {
    const std::vector<Listed> files = ListFiles(releaseDirectory);
    if (files.empty()) {
        throw std::runtime_error(releaseDirectory.string() + ": no file to list");
    }
    std::string text = "vlto-release-index 1\nsequence " + std::to_string(sequence) + "\n";
    for (const Listed& listed : files) {
        update::Sha256Digest digest{};
        std::uint64_t length = 0;
        if (const int status = update::Sha256OfFile(listed.file, digest, length)) {
            throw std::runtime_error(listed.file.string() + ": cannot be read (system error " +
                                     std::to_string(status) + ")");
        }
        text += std::to_string(length) + ' ' + update::HexDigest(digest) + ' ' + listed.path + '\n';
        if (text.size() > update::kMaxReleaseIndexBytes) {
            throw std::runtime_error("the index would be larger than " +
                                     std::to_string(update::kMaxReleaseIndexBytes) + " bytes");
        }
    }
    return text;
}

std::vector<std::string> ReleaseFolderPaths(const fs::path& releaseDirectory) {
    std::vector<std::string> paths;
    for (Listed& listed : ListFiles(releaseDirectory)) paths.push_back(std::move(listed.path));
    return paths;
}

std::uint64_t SequenceFromUnixTime(std::int64_t seconds) {
    constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t within = seconds % kSecondsPerDay;
    if (within < 0) {
        within += kSecondsPerDay;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, year, month, day);
    const auto clock = static_cast<std::uint64_t>(within);
    return static_cast<std::uint64_t>(year) * 10000000000ull + month * 100000000ull +
           day * 1000000ull + clock / 3600 * 10000 + clock % 3600 / 60 * 100 + clock % 60;
}

std::uint64_t SequenceFromUtcNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return SequenceFromUnixTime(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace vlto::manifest
