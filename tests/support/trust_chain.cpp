/*
 * Builds signed roots and a signed index on disk by running command-line tools and collecting
 * their output files. Publishing a root or a release first writes the text to be signed, then
 * passes that file to SignEachInto, which joins one signature per signer. Signers are plain names,
 * resolved through one key map, so a name means the same key in a root's lists and in a signature.
 */
#include "support/trust_chain.hpp"

#include "support/child_process.hpp"
#include "support/temp_directory.hpp"

#include "release_index_writer.hpp"

#include <boost/filesystem/operations.hpp>

#include <stdexcept>

namespace vlto::test {

namespace fs = boost::filesystem;

const SigningKey& Vendor::Key(const std::string& name) {
    // A new name gets a null slot first. If making the key throws, the slot stays null and the
    // next call tries again.
    auto& key = keys_[name];
    if (!key) key = std::make_unique<SigningKey>(directory_ / name);
    return *key;
}

std::string Vendor::RootText(const RootPlan& plan) {
    // The counter is shared with SignEachInto, so scratch names never repeat within one Vendor:
    // root-1 may be followed by sig-2.
    const fs::path out = directory_ / ("root-" + std::to_string(++signatures_));
    std::vector<std::string> argv = {VLTO_MANIFEST_EXE, "root", "--version",
                                     std::to_string(plan.version), "--threshold",
                                     std::to_string(plan.threshold), "--release-threshold",
                                     std::to_string(plan.releaseThreshold), "--floor",
                                     std::to_string(plan.floor), "--out", out.string()};
    if (plan.expires) {
        argv.push_back("--expires");
        argv.push_back(*plan.expires);
    }
    for (const std::string& name : plan.keys) {
        argv.push_back("--key");
        argv.push_back(Key(name).publicKeyFile().string());
    }
    for (const std::string& name : plan.releaseKeys) {
        argv.push_back("--release-key");
        argv.push_back(Key(name).publicKeyFile().string());
    }
    const ProcessResult made = RunProcess(argv);
    if (made.exitCode != 0) throw std::runtime_error("vlto_manifest root failed: " + made.err);
    return ReadFile(out);
}

void Vendor::SignEachInto(const fs::path& file, const fs::path& signature,
                          const std::vector<std::string>& signers, const std::string& comment) {
    std::string all;
    for (const std::string& name : signers) {
        // A signer named twice gets two scratch files and two signatures; no signers leaves an
        // empty signature file.
        const fs::path one = directory_ / ("sig-" + std::to_string(++signatures_));
        Key(name).SignWithComment(file, one, comment);
        all += ReadFile(one);
    }
    WriteFile(signature, all);
}

void Vendor::PublishRoot(const fs::path& release, const RootPlan& plan,
                         const std::vector<std::string>& signers,
                         std::optional<std::uint64_t> claimedVersion) {
    const fs::path folder = release / "update_roots";
    fs::create_directories(folder);
    const fs::path root = folder / std::to_string(plan.version);
    WriteFile(root, RootText(plan));
    // A claimed version changes only the signed comment: version 2 claimed as 3 is still
    // update_roots/2, with version:3 in its signature.
    SignEachInto(root, root.string() + ".minisig", signers,
                 "timestamp:1\tfile:update_root\tversion:" +
                     std::to_string(claimedVersion.value_or(plan.version)));
}

void Vendor::SignRelease(const fs::path& release, std::uint64_t sequence,
                         const std::vector<std::string>& signers,
                         const update::IndexHeader& header) {
    const fs::path index = release / "update_index";
    // The index must be complete before it is signed, since the signatures cover its bytes.
    WriteFile(index, manifest::ReleaseIndexText(release, sequence, header));
    SignEachInto(index, index.string() + ".minisig", signers,
                 "timestamp:1\tfile:update_index\thashed");
}

}  // namespace vlto::test
