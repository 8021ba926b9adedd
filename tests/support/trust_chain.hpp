// A vendor's keys and the chain of roots it publishes beside a release, made with the
// real tools: keys by `minisign -G`, roots by `vlto_manifest root`, signatures by
// `minisign -S`, several laid end to end in one .minisig as `./dev sign` lays them.
#pragma once

#include "support/signing_key.hpp"
#include "update/release_index.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlto::test {

struct RootPlan {
    std::uint64_t version = 1;
    std::optional<std::string> expires;  // YYYYMMDDhhmmss
    std::size_t threshold = 1;
    std::vector<std::string> keys;       // names of the vendor's keys
    std::size_t releaseThreshold = 1;
    std::vector<std::string> releaseKeys;
    std::uint64_t floor = 0;
};

class Vendor {
public:
    // Keys are made in `directory` on first use of their name.
    explicit Vendor(boost::filesystem::path directory) : directory_(std::move(directory)) {}

    const SigningKey& Key(const std::string& name);

    // The root's text as `vlto_manifest root` writes it.
    std::string RootText(const RootPlan& plan);
    // Writes update_roots/N into `release` and its .minisig signed by `signers` in turn
    // (a name may come twice), each with `file:update_root` and `version:V`, V being
    // `claimedVersion` when given and N otherwise.
    void PublishRoot(const boost::filesystem::path& release, const RootPlan& plan,
                     const std::vector<std::string>& signers,
                     std::optional<std::uint64_t> claimedVersion = std::nullopt);
    // Writes `release`/update_index for every file in it with `sequence` and signs it with
    // each of `signers`, the signatures end to end.
    // With a header line in `header`, the index is version 3.
    void SignRelease(const boost::filesystem::path& release, std::uint64_t sequence,
                     const std::vector<std::string>& signers,
                     const update::IndexHeader& header = {});
    // Signs `file` with each of `signers` into `signature`, end to end.
    void SignEachInto(const boost::filesystem::path& file, const boost::filesystem::path& signature,
                      const std::vector<std::string>& signers, const std::string& comment);

private:
    boost::filesystem::path directory_;
    std::map<std::string, std::unique_ptr<SigningKey>> keys_;
    int signatures_ = 0;
};

}  // namespace vlto::test
