#include "release_index_writer.hpp"

#include "platform/platform.hpp"
#include "update/release_index.hpp"
#include "update/zstd_decoder.hpp"
#include "update/sha256.hpp"
#include "update/wide_text.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <set>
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
           EndsWith(relative, kSignatureSuffix) ||
           relative.compare(0, sizeof kFormsFolder, std::string(kFormsFolder) + "/") == 0 ||
           relative.compare(0, sizeof kRootsFolder, std::string(kRootsFolder) + "/") == 0;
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
    bool executable = false;  // its owner may run it
};

std::vector<Listed> ListFiles(const fs::path& root) {
    if (!fs::is_directory(root)) {
        throw std::runtime_error(root.string() + ": not a directory");
    }
    std::vector<Listed> files;
    // Without directory_options::follow_directory_symlink the walk does not enter a link
    // to a directory; links of any kind are then skipped as entries. A folder the walk
    // cannot enter fails it, named with the system's own words: the walk was at that
    // folder when it tried to go into it.
    boost::system::error_code error;
    fs::path at = root;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         at = it->path(), it.increment(error)) {
        const fs::file_status status = it->symlink_status();
        if (!fs::is_regular_file(status)) continue;
        std::string relative = RelativeUtf8(it->path(), it.depth());
        if (IsLeftOut(relative)) continue;
        if (!update::IsIndexablePath(relative)) {
            throw std::runtime_error(it->path().string() +
                                     ": this name cannot stand in a release index");
        }
        // The system's own execute bit, where it has one: a name's extension says nothing.
        platform::FileStatus own;
        const bool executable =
            platform::QueryFile(it->path(), platform::Links::kNotFollowed, own) == 0 && own.executable;
        files.push_back({std::move(relative), it->path(), executable});
    }
    if (error) throw std::runtime_error(at.string() + ": cannot be read (" + error.message() + ")");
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


std::string ReadWhole(const fs::path& file) {
    fs::ifstream input(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (!input.good() && !input.eof()) throw std::runtime_error(file.string() + ": cannot be read");
    return content;
}

void WriteWhole(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    fs::ofstream output(file, std::ios::binary | std::ios::trunc);
    output.write(content.data(), static_cast<std::streamsize>(content.size()));
    output.close();
    if (!output) throw std::runtime_error(file.string() + ": cannot be written");
}

constexpr int kCompressedWindowLog = 21;

struct ContextFree {
    void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};

// One zstd frame of `content` at the highest level, with `reference` as its prefix for a
// patch: the format `zstd --patch-from=REFERENCE` writes and reads. The window covers the
// reference and the content, so every byte of the reference can be matched.
std::string Encode(const std::string& content, const std::string* reference) {
    std::unique_ptr<ZSTD_CCtx, ContextFree> context(ZSTD_createCCtx());
    if (!context) throw std::runtime_error("no memory for the zstd encoder");
    ZSTD_CCtx* const cctx = context.get();
    const auto set = [&](ZSTD_cParameter parameter, int value) {
        if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value)))
            throw std::runtime_error("the zstd encoder refused a parameter");
    };
    set(ZSTD_c_compressionLevel, 19);
    set(ZSTD_c_checksumFlag, 1);
    if (reference != nullptr) {
        const std::uint64_t span = reference->size() + content.size();
        int windowLog = 10;
        while (windowLog < update::kMaxFormWindowLog && (std::uint64_t{1} << windowLog) < span)
            ++windowLog;
        set(ZSTD_c_windowLog, windowLog);
        set(ZSTD_c_enableLongDistanceMatching, 1);
        if (ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, reference->data(), reference->size())))
            throw std::runtime_error("the zstd encoder refused the reference");
    } else {
        // The updater decodes into a view of the file, and the back-references keep up to
        // a window of it in memory: 2 MiB instead of level 19's 8 MiB costs a few percent
        // of the form's size.
        set(ZSTD_c_windowLog, kCompressedWindowLog);
    }
    std::string encoded(ZSTD_compressBound(content.size()), '\0');
    const std::size_t size =
        ZSTD_compress2(cctx, encoded.data(), encoded.size(), content.data(), content.size());
    if (ZSTD_isError(size))
        throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(size));
    encoded.resize(size);
    return encoded;
}

std::string FormLine(const std::string& encoded, const std::string& path) {
    return std::to_string(encoded.size()) + ' ' + update::HexDigest(update::Sha256Of(encoded)) +
           ' ' + path + '\n';
}

std::string IndexText(const fs::path& releaseDirectory, std::uint64_t sequence,
                      const ReleaseForms* forms, const update::IndexHeader& header,
                      const IndexProgress& progress) {
    std::string headerLines;
    if (!update::IndexHeaderText(header, headerLines))
        throw std::runtime_error("a header line of the index would be refused by the updater");
    const std::vector<Listed> files = ListFiles(releaseDirectory);
    if (files.empty()) {
        throw std::runtime_error(releaseDirectory.string() + ": no file to list");
    }
    // Only version 3 carries the executable mark: a folder with a program in it needs it.
    const bool anyExecutable = std::any_of(files.begin(), files.end(),
                                           [](const Listed& listed) { return listed.executable; });
    const char* version =
        !headerLines.empty() || anyExecutable ? "3" : forms != nullptr ? "2" : "1";
    std::string text = std::string("vlto-release-index ") + version + "\nsequence " +
                       std::to_string(sequence) + "\n" + headerLines;
    IndexedSoFar done;
    done.filesTotal = files.size();
    for (const Listed& listed : files) {
        boost::system::error_code error;
        const std::uintmax_t size = fs::file_size(listed.file, error);
        if (!error) done.bytesTotal += size;
    }
    if (progress) progress(done);
    std::set<std::string> written;
    const auto writeForm = [&](const std::string& path, const std::string& encoded) {
        if (!update::IsIndexablePath(path) || !written.insert(path).second)
            throw std::runtime_error(path + ": no form can be written under this name");
        WriteWhole(releaseDirectory / fs::path(path), encoded);
    };
    for (const Listed& listed : files) {
        update::Sha256Digest digest{};
        std::uint64_t length = 0;
        if (const int status = update::Sha256OfFile(listed.file, digest, length)) {
            throw std::runtime_error(listed.file.string() + ": cannot be read (system error " +
                                     std::to_string(status) + ")");
        }
        text += std::to_string(length) + ' ' + update::HexDigest(digest) + ' ' + listed.path + '\n';
        if (listed.executable) text += "executable\n";
        if (forms != nullptr && length <= update::kMaxDecodedFormBytes &&
            (forms->compress || !forms->patchFrom.empty())) {
            const std::string content = ReadWhole(listed.file);
            std::uint64_t travels = content.size();
            if (forms->compress) {
                const std::string compressed = Encode(content, nullptr);
                if (compressed.size() * 10 < content.size() * 9) {
                    const std::string path = std::string(kFormsFolder) + "/zstd/" + listed.path + ".zst";
                    writeForm(path, compressed);
                    text += "zstd " + FormLine(compressed, path);
                    travels = compressed.size();
                }
            }
            // By source digest, so the lines come out in the order the index wants; an
            // earlier version held by two folders gets one patch.
            std::map<std::string, std::string> patches;
            for (const fs::path& earlier : forms->patchFrom) {
                const fs::path old = earlier / fs::path(listed.path);
                boost::system::error_code error;
                if (!fs::is_regular_file(fs::symlink_status(old, error))) continue;
                if (fs::file_size(old, error) > update::kMaxDecodedFormBytes || error) continue;
                const std::string reference = ReadWhole(old);
                const std::string source = update::HexDigest(update::Sha256Of(reference));
                if (source == update::HexDigest(digest) || patches.count(source) != 0) continue;
                std::string patch = Encode(content, &reference);
                if (patch.size() < travels) patches.emplace(source, std::move(patch));
            }
            for (const auto& [source, patch] : patches) {
                const std::string path = std::string(kFormsFolder) + "/patch/" +
                                         source.substr(0, 16) + "/" + listed.path + ".zst";
                writeForm(path, patch);
                text += "patch " + source + ' ' + FormLine(patch, path);
            }
        }
        if (text.size() > update::kMaxReleaseIndexBytes) {
            throw std::runtime_error("the index would be larger than " +
                                     std::to_string(update::kMaxReleaseIndexBytes) + " bytes");
        }
        ++done.files;
        done.bytes += length;
        if (progress) progress(done);
    }
    return text;
}

}  // namespace

std::string ReleaseIndexText(const fs::path& releaseDirectory, std::uint64_t sequence,
                             const update::IndexHeader& header, const IndexProgress& progress) {
    return IndexText(releaseDirectory, sequence, nullptr, header, progress);
}

std::string ReleaseIndexText(const fs::path& releaseDirectory, std::uint64_t sequence,
                             const ReleaseForms& forms, const update::IndexHeader& header,
                             const IndexProgress& progress) {
    return IndexText(releaseDirectory, sequence, &forms, header, progress);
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
