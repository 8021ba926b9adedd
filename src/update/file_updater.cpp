#include "update/file_updater.hpp"

#include "platform/platform.hpp"
#include "update/download_url.hpp"
#include "update/entry_path.hpp"
#include "update/minisign.hpp"
#include "update/update_manifest.hpp"
#include "update/wide_text.hpp"

#include <boost/filesystem/operations.hpp>

#include <exception>
#include <set>

namespace vlto::update {
namespace fs = boost::filesystem;

namespace {

const char kManifestName[] = "update_self";
const char kStagingDirectoryName[] = "update/";
const char kBackupDirectoryName[] = "update_backup";
const char kTrustedKeyName[] = "update_key.pub";
const char kSignatureSuffix[] = ".minisig";
const char kTemporarySuffix[] = "up";

// Whether `file` exists, in the sense that its status is neither an error nor not-found.
// A status query that fails for another reason (an access error, say) reports its code
// through `error`.
bool Exists(const fs::path& file, platform::Status& error) {
    boost::system::error_code code;
    const fs::file_status status = fs::status(file, code);
    error = 0;
    if (status.type() == fs::file_not_found) return false;
    if (code) {
        error = code.value();
        return false;
    }
    return status.type() != fs::status_error;
}

// Creates `directory` with every missing ancestor. Anything standing at its name, a file
// included, counts as existing: a copy into it then fails on its own.
platform::Status EnsureDirectory(const fs::path& directory) {
    if (directory.empty()) return 0;
    platform::Status error = 0;
    if (Exists(directory, error) || error != 0) return error;
    boost::system::error_code code;
    fs::create_directories(directory, code);
    return code.value();
}

// Strings of the manifest end at their first zero code unit.
std::wstring UpToFirstZero(const std::wstring& text) {
    return text.substr(0, text.find(L'\0'));
}

// Reads the list to its end without keeping it.
ManifestStatus CheckList(const fs::path& manifest) {
    UpdateManifestReader reader;
    if (const ManifestStatus opened = reader.Open(manifest); opened != ManifestStatus::kRead)
        return opened;
    for (std::wstring text; reader.Next(text);) {
    }
    return reader.status();
}

fs::path WithSuffix(fs::path path, const char* suffix) {
    path += suffix;
    return path;
}

}  // namespace

FileUpdater::FileUpdater(fs::path applicationDirectory)
    : applicationDirectory_(std::move(applicationDirectory)) {}

FileUpdater::~FileUpdater() = default;

int FileUpdater::Update() {
    const fs::path manifest = applicationDirectory_ / kManifestName;
    platform::Status error = 0;
    if (!Exists(manifest, error)) return kNoManifest;

    try {
        // The whole list is read once before anything is done, so that a list found cut
        // short or malformed changes nothing.
        if (CheckList(manifest) != ManifestStatus::kRead) return kUnreadableManifest;
        // Then it is read again and applied entry by entry, so that memory stays the same
        // however long the list is. Should the file have changed in between and no longer
        // read whole, the manifest stays for the next run: every entry applied so far is
        // complete and signed.
        if (ApplyList(manifest) != ManifestStatus::kRead) return kUnreadableManifest;
    } catch (const std::exception&) {
        // Running out of memory while the list is read is one more unreadable list.
        return kUnreadableManifest;
    }

    // The manifest goes only now, so a pass that was cut short runs again next time.
    platform::Remove(manifest);
    return kUpdateCompleted;
}

ManifestStatus FileUpdater::ApplyList(const fs::path& manifest) {
    UpdateManifestReader reader;
    if (const ManifestStatus opened = reader.Open(manifest); opened != ManifestStatus::kRead)
        return opened;
    std::wstring baseUrl;
    if (!reader.Next(baseUrl)) return reader.status();
    baseUrl = UpToFirstZero(baseUrl);
    std::set<fs::path> replacedIn;
    for (std::wstring entry; reader.Next(entry);) {
        entry = UpToFirstZero(entry);
        // Each entry stands alone: a failed one is not retried, and the pass goes on.
        if (UpdateFile(entry, baseUrl) == 0)
            replacedIn.insert((applicationDirectory_ / EntryPath(entry)).parent_path());
    }
    // Every file was on disk before its rename; the renames reach the disk here, once per
    // directory, before the manifest that would repeat them can go. Until then a power
    // failure leaves some names on their old, complete content, and the next run redoes
    // those entries.
    for (const fs::path& directory : replacedIn) platform::FlushDirectory(directory);
    return reader.status();
}

int FileUpdater::UpdateFile(const std::wstring& entry, const std::wstring& baseUrl) {
    if (!IsAcceptableEntry(entry)) return kEntryRefused;

    const fs::path staged = DownloadFile(entry, baseUrl);
    if (staged.empty()) return kEntryRefused;
    if (!VerifyFileSignature(staged, WithSuffix(staged, kSignatureSuffix),
                             applicationDirectory_ / kTrustedKeyName,
                             Utf8FromWide(EntryFileName(entry)))) {
        return kEntryRefused;
    }

    const fs::path relative = EntryPath(entry);
    const fs::path installed = applicationDirectory_ / relative;
    const fs::path backup = applicationDirectory_ / kBackupDirectoryName / relative;
    if (const platform::Status error = EnsureDirectory(backup.parent_path())) return error;
    if (const platform::Status error = EnsureDirectory(installed.parent_path())) return error;

    platform::Status error = 0;
    const bool wasInstalled = Exists(installed, error);
    if (error != 0) return error;
    if (wasInstalled) {
        // The backup is best effort: an update is not held back for want of one.
        platform::Copy(installed, backup);
    }

    // The temporary name is built on the wide path itself, so it matches the installed
    // name whatever characters that holds.
    const fs::path temporary = WithSuffix(installed, kTemporarySuffix);
    if (const platform::Status copied = platform::Copy(staged, temporary)) return copied;
    // One atomic step: the installed name always holds either the old or the new file.
    return platform::Replace(temporary, installed);
}

fs::path FileUpdater::DownloadFile(const std::wstring& entry, const std::wstring& baseUrl) {
    const fs::path staged = applicationDirectory_ / kStagingDirectoryName / EntryPath(entry);
    if (EnsureDirectory(staged.parent_path()) != 0) return fs::path();
    if (platform::Download(DownloadUrl(baseUrl, entry), staged) != 0) return fs::path();
    // The signature travels beside the file, under the same name with ".minisig" added.
    if (platform::Download(DownloadUrl(baseUrl, entry + L".minisig"),
                           WithSuffix(staged, kSignatureSuffix)) != 0) {
        return fs::path();
    }
    return staged;
}

}  // namespace vlto::update
