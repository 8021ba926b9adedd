#include "update/release_fetch.hpp"

#include "update/download_url.hpp"
#include "update/minisign.hpp"
#include "update/outcome.hpp"
#include "update/pass_files.hpp"
#include "update/utc_time.hpp"

#include <algorithm>
#include <utility>

namespace vlto::update {
namespace fs = boost::filesystem;

const wchar_t kReleaseIndexName[] = L"update_index";
const wchar_t kReleaseIndexSignatureName[] = L"update_index.minisig";

namespace {

// The name the signature's trusted comment must give, when it gives one.
const char kSignedFileName[] = "update_index";

IndexFetch Stopped(Outcome outcome) {
    IndexFetch fetch;
    fetch.outcome = std::move(outcome);
    return fetch;
}

IndexFetch StoppedAt(Refusal refusal, const fs::path& path, std::string detail = {}) {
    Outcome outcome = Refused(refusal, Step::kIndex, path);
    outcome.detail = std::move(detail);
    return Stopped(std::move(outcome));
}

// A download that failed, named by what the engine could tell: a certificate it refused,
// the answer the server gave, or else the system's code; the URL in every case, since the
// fault is as often in the URL as on the server.
IndexFetch NotDownloaded(Refusal refusal, const fs::path& path, const std::string& url,
                         platform::Status status, const platform::DownloadFailure& failure) {
    if (failure.certificate) {
        return StoppedAt(Refusal::kCertificateRefused, path,
                         failure.reason + " (" + (failure.url.empty() ? url : failure.url) + ")");
    }
    if (failure.httpStatus != 0) {
        return StoppedAt(refusal, path,
                         "the server answered HTTP " + std::to_string(failure.httpStatus) +
                             " for " + (failure.url.empty() ? url : failure.url));
    }
    Outcome outcome = Refused(refusal, Step::kIndex, path, status);
    outcome.detail = url;
    return Stopped(std::move(outcome));
}

// Whose signatures the file holds and whose the root asks for, as minisign shows key ids,
// so that a release signed with the wrong key says so.
std::string SignersDetail(const std::vector<Signature>& signatures, const UpdateRoot& trusted,
                          const std::vector<std::size_t>& signers) {
    std::string signedBy;
    bool failedByTrustedKey = false;
    for (const Signature& signature : signatures) {
        const std::string id = ShownKeyId(signature.keyId);
        if (signedBy.find(id) != std::string::npos) continue;
        signedBy += (signedBy.empty() ? "" : ", ") + id;
        for (std::size_t position = 0; position < trusted.releaseKeys.size(); ++position) {
            const bool counted =
                std::find(signers.begin(), signers.end(), position) != signers.end();
            if (trusted.releaseKeys[position].keyId == signature.keyId && !counted)
                failedByTrustedKey = true;
        }
    }
    std::string keys;
    for (const PublicKey& key : trusted.releaseKeys)
        keys += (keys.empty() ? "" : ", ") + ShownKeyId(key.keyId);
    std::string detail = "signed by key id " + signedBy + "; the installed root's release key ids are " +
                         keys + " (" + std::to_string(trusted.releaseThreshold) + " needed)";
    // The right key whose signature does not hold: the text changed after signing, or
    // the signature is of another file.
    if (failedByTrustedKey)
        detail += "; a signature by a trusted key does not verify this update_index or names another file";
    return detail;
}

}  // namespace

bool NamesBase(const ReleaseIndex& index, const std::wstring& base) {
    const std::string& named = index.header().base;
    return named.empty() || named == DownloadUrl(base, L"");
}

IndexFetch FetchReleaseIndex(const fs::path& staging, const std::wstring& baseUrl,
                             const UpdateRoot& trusted, const SequenceCheck& acceptSequence,
                             std::string* verifiedText, const IndexBinding& binding) {
    // Only http, https and local files, each ending where an entry begins: nothing else is
    // ever asked for.
    if (const std::string rule = BrokenBaseUrlRule(baseUrl); !rule.empty())
        return StoppedAt(Refusal::kBaseUrlRefused, fs::path(baseUrl), rule);
    if (const platform::Status made = EnsureDirectory(staging))
        return Stopped(SystemFailure(made, Step::kDirectory, staging));

    const fs::path indexFile = staging / kReleaseIndexName;
    const fs::path signatureFile = staging / kReleaseIndexSignatureName;
    // New files every time: a link standing at either name is replaced, never written
    // through. Best effort: the download makes its file new in any case, removing what
    // stands at the name first.
    for (const fs::path* file : {&indexFile, &signatureFile}) {
        if (StandsAt(*file)) IgnoreOutcome(platform::Remove(*file));
    }
    platform::DownloadFailure failure;
    const std::string indexUrl = DownloadUrl(baseUrl, kReleaseIndexName);
    if (const platform::Status downloaded = platform::Download(
            indexUrl, indexFile, kMaxIndexBytes, platform::TransferBounds().indexWallTime,
            &failure)) {
        return NotDownloaded(Refusal::kIndexNotDownloaded, indexFile, indexUrl, downloaded, failure);
    }
    const std::string signatureUrl = DownloadUrl(baseUrl, kReleaseIndexSignatureName);
    if (const platform::Status downloaded = platform::Download(
            signatureUrl, signatureFile, kMaxSignatureBytes,
            platform::TransferBounds().indexWallTime, &failure)) {
        return NotDownloaded(Refusal::kSignatureNotDownloaded, signatureFile, signatureUrl,
                             downloaded, failure);
    }
    // The text is read once; the signature is checked over it and the same bytes are
    // parsed, so nothing that changes the staged file later can reach the index.
    std::string text;
    platform::Status readFailed = 0;
    if (!ReadSmallFile(indexFile, text, kMaxIndexBytes, &readFailed))
        return Stopped(Refused(Refusal::kIndexUnreadable, Step::kIndex, indexFile, readFailed));
    std::string signatureText;
    std::vector<Signature> signatures;
    // A disk that fails the read says so; only what was read and holds no signature is
    // called unsigned.
    const bool signatureRead = ReadSmallFile(signatureFile, signatureText, kMaxSignatureBytes, &readFailed);
    if (!signatureRead && readFailed != 0)
        return Stopped(Refused(Refusal::kSignatureUnreadable, Step::kIndex, signatureFile, readFailed));
    if (!signatureRead || !ParseSignatures(signatureText, signatures)) {
        return StoppedAt(Refusal::kIndexNotSigned, signatureFile,
                         "update_index.minisig holds no minisign signature that can be read");
    }
    std::vector<std::size_t> signers;
    if (CountSigningKeys(text, signatures, trusted.releaseKeys, {{"file", kSignedFileName}},
                         &signers) < trusted.releaseThreshold) {
        return StoppedAt(Refusal::kIndexNotSigned, signatureFile, SignersDetail(signatures, trusted, signers));
    }
    auto index = std::make_unique<ReleaseIndex>();
    if (IndexFault fault; !index->Parse(text, &fault)) {
        return StoppedAt(Refusal::kIndexMalformed, indexFile,
                         "line " + std::to_string(fault.line) + ": expected " + fault.expected);
    }

    IndexFetch fetch;
    fetch.outcome = Succeeded();
    for (const std::size_t signer : signers) fetch.signers.push_back(trusted.releaseKeys[signer]);
    fetch.sequence = index->sequence();
    fetch.base = index->header().base;
    // Another genuine release, served where this one was promised: none of it belongs here.
    if (!binding.base.empty() && !NamesBase(*index, binding.base)) {
        fetch.outcome = Refused(Refusal::kOtherRelease, Step::kIndex, indexFile);
        fetch.outcome.detail =
            "the index names " + fetch.base + ", the manifest " + DownloadUrl(binding.base, L"");
        return fetch;
    }
    if (binding.baseRequired && fetch.base.empty()) {
        fetch.outcome = Refused(Refusal::kUnboundIndex, Step::kIndex, indexFile);
        return fetch;
    }
    // An index outside its times is one a mirror kept serving after the vendor moved on,
    // or one not yet meant for anyone.
    const IndexHeader& header = index->header();
    fetch.validFrom = header.validFrom;
    fetch.validUntil = header.validUntil;
    if (!header.valid.empty() && binding.now != 0 &&
        (binding.now < header.validFrom || binding.now > header.validUntil)) {
        fetch.outcome = Refused(Refusal::kIndexNotValid, Step::kIndex, indexFile);
        fetch.outcome.detail = "valid from " + ShownUtcStamp(fetch.validFrom) + " until " +
                               ShownUtcStamp(fetch.validUntil) + "; the time now is " +
                               ShownUtcStamp(binding.now);
        return fetch;
    }
    if (binding.validRequired && header.valid.empty()) {
        fetch.outcome = Refused(Refusal::kUnvalidatedIndex, Step::kIndex, indexFile);
        return fetch;
    }
    // An older release than the one last installed is a rollback: every entry is refused.
    if (acceptSequence && !acceptSequence(fetch.sequence)) {
        fetch.outcome = Refused(Refusal::kOlderRelease, Step::kIndex, indexFile);
        return fetch;
    }
    std::string signedBy;
    for (const PublicKey& key : fetch.signers)
        signedBy += (signedBy.empty() ? "" : ",") + PublicKeyLine(key);
    index->SetSigners(std::move(signedBy));
    fetch.index = std::move(index);
    if (verifiedText != nullptr) *verifiedText = std::move(text);
    return fetch;
}

}  // namespace vlto::update
