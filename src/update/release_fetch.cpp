#include "update/release_fetch.hpp"

#include "update/download_url.hpp"
#include "update/minisign.hpp"
#include "update/outcome.hpp"
#include "update/pass_files.hpp"

#include <utility>

namespace vlto::update {
namespace fs = boost::filesystem;

const wchar_t kReleaseIndexName[] = L"update_index";
const wchar_t kReleaseIndexSignatureName[] = L"update_index.minisig";

namespace {

// The name the signature's trusted comment must give, when it gives one.
const char kSignedFileName[] = "update_index";

IndexFetch Stopped(IndexFetchStep step, platform::Status status = 0) {
    IndexFetch fetch;
    fetch.step = step;
    fetch.status = status;
    return fetch;
}

}  // namespace

bool NamesBase(const ReleaseIndex& index, const std::wstring& base) {
    const std::string& named = index.header().base;
    return named.empty() || named == DownloadUrl(base, L"");
}

IndexFetch FetchReleaseIndex(const fs::path& staging, const std::wstring& baseUrl,
                             const UpdateRoot& trusted, const SequenceCheck& acceptSequence,
                             std::string* verifiedText, const IndexBinding& binding) {
    // Only http, https and local files: nothing else is ever asked for.
    if (!IsAllowedBaseUrl(baseUrl)) return Stopped(IndexFetchStep::kBaseUrl);
    if (const platform::Status made = EnsureDirectory(staging))
        return Stopped(IndexFetchStep::kStaging, made);

    const fs::path indexFile = staging / kReleaseIndexName;
    const fs::path signatureFile = staging / kReleaseIndexSignatureName;
    // New files every time: a link standing at either name is replaced, never written
    // through. Best effort: the download makes its file new in any case, removing what
    // stands at the name first.
    for (const fs::path* file : {&indexFile, &signatureFile}) {
        if (StandsAt(*file)) IgnoreOutcome(platform::Remove(*file));
    }
    if (const platform::Status downloaded = platform::Download(
            DownloadUrl(baseUrl, kReleaseIndexName), indexFile, kMaxIndexBytes,
            platform::kIndexWallTime)) {
        return Stopped(IndexFetchStep::kIndexDownload, downloaded);
    }
    if (const platform::Status downloaded = platform::Download(
            DownloadUrl(baseUrl, kReleaseIndexSignatureName), signatureFile, kMaxSignatureBytes,
            platform::kIndexWallTime)) {
        return Stopped(IndexFetchStep::kSignatureDownload, downloaded);
    }
    // The text is read once; the signature is checked over it and the same bytes are
    // parsed, so nothing that changes the staged file later can reach the index.
    std::string text;
    if (!ReadSmallFile(indexFile, text, kMaxIndexBytes)) return Stopped(IndexFetchStep::kIndexRead);
    std::string signatureText;
    std::vector<Signature> signatures;
    if (!ReadSmallFile(signatureFile, signatureText, kMaxSignatureBytes) ||
        !ParseSignatures(signatureText, signatures)) {
        return Stopped(IndexFetchStep::kSignature);
    }
    std::vector<std::size_t> signers;
    if (CountSigningKeys(text, signatures, trusted.releaseKeys, {{"file", kSignedFileName}},
                         &signers) < trusted.releaseThreshold) {
        return Stopped(IndexFetchStep::kSignature);
    }
    auto index = std::make_unique<ReleaseIndex>();
    if (!index->Parse(text)) return Stopped(IndexFetchStep::kMalformed);

    IndexFetch fetch;
    for (const std::size_t signer : signers) fetch.signers.push_back(trusted.releaseKeys[signer]);
    fetch.sequence = index->sequence();
    fetch.base = index->header().base;
    // Another genuine release, served where this one was promised: none of it belongs here.
    if (!binding.base.empty() && !NamesBase(*index, binding.base)) {
        fetch.step = IndexFetchStep::kOtherBase;
        return fetch;
    }
    if (binding.baseRequired && fetch.base.empty()) {
        fetch.step = IndexFetchStep::kUnbound;
        return fetch;
    }
    // An index outside its times is one a mirror kept serving after the vendor moved on,
    // or one not yet meant for anyone.
    const IndexHeader& header = index->header();
    fetch.validFrom = header.validFrom;
    fetch.validUntil = header.validUntil;
    if (!header.valid.empty() && binding.now != 0 &&
        (binding.now < header.validFrom || binding.now > header.validUntil)) {
        fetch.step = IndexFetchStep::kNotValid;
        return fetch;
    }
    if (binding.validRequired && header.valid.empty()) {
        fetch.step = IndexFetchStep::kUnvalidated;
        return fetch;
    }
    // An older release than the one last installed is a rollback: every entry is refused.
    if (acceptSequence && !acceptSequence(fetch.sequence)) {
        fetch.step = IndexFetchStep::kSequence;
        return fetch;
    }
    fetch.step = IndexFetchStep::kFetched;
    std::string signedBy;
    for (const PublicKey& key : fetch.signers)
        signedBy += (signedBy.empty() ? "" : ",") + PublicKeyLine(key);
    index->SetSigners(std::move(signedBy));
    fetch.index = std::move(index);
    if (verifiedText != nullptr) *verifiedText = std::move(text);
    return fetch;
}

const char* IndexFetchProblem(IndexFetchStep step) {
    switch (step) {
        case IndexFetchStep::kFetched:
            return "the index is genuine";
        case IndexFetchStep::kBaseUrl:
            return "the base URL is refused: it must be an http://, https:// or local file: URL";
        case IndexFetchStep::kStaging:
            return "the staging folder cannot be made";
        case IndexFetchStep::kIndexDownload:
            return "update_index cannot be downloaded (missing, unreachable, or larger than 16 MiB)";
        case IndexFetchStep::kSignatureDownload:
            return "update_index.minisig cannot be downloaded (missing, unreachable, or larger "
                   "than 64 KiB)";
        case IndexFetchStep::kIndexRead:
            return "the downloaded update_index cannot be read back";
        case IndexFetchStep::kSignature:
            return "update_index.minisig does not verify update_index against the release keys "
                   "of the installed root (too few of them signed it, another key, a signature "
                   "of another file or of an older index, or a garbled key or signature)";
        case IndexFetchStep::kMalformed:
            return "update_index is signed but malformed";
        case IndexFetchStep::kSequence:
            return "update_index is older than the release already installed";
        case IndexFetchStep::kOtherBase:
            return "update_index belongs to a release published at another base URL";
        case IndexFetchStep::kUnbound:
            return "update_index names no base URL, and an index that names one was installed";
        case IndexFetchStep::kNotValid:
            return "update_index is outside its valid times (expired, or not yet valid)";
        case IndexFetchStep::kUnvalidated:
            return "update_index has no valid line, and an installed release's index had one";
    }
    return "unknown";
}

}  // namespace vlto::update
