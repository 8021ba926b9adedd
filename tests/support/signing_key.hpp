// A minisign key pair made for a test with Debian's minisign tool (no password).
#pragma once

#include "update/release_index.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace vlto::test {

class SigningKey {
public:
    // Makes a new key pair in `directory` (created when missing).
    explicit SigningKey(const boost::filesystem::path& directory);

    const boost::filesystem::path& publicKeyFile() const { return publicKey_; }
    const boost::filesystem::path& secretKeyFile() const { return secretKey_; }

    // Signs `file` into `file`.minisig. Prehashed ("ED") unless `legacy`, which makes the
    // older "Ed" form over the file itself. The trusted comment is
    // "timestamp:T<TAB>file:NAME", NAME being `file`'s own name, and "<TAB>hashed" after it
    // when prehashed: the form minisign writes by default, and the one ./dev sign writes.
    void Sign(const boost::filesystem::path& file, bool legacy = false) const;
    // Signs `file` but writes the signature to `signature`.
    void SignInto(const boost::filesystem::path& file, const boost::filesystem::path& signature,
                  bool legacy = false) const;

    // Signs `file` into `signature` with exactly `comment` as the trusted comment.
    void SignWithComment(const boost::filesystem::path& file,
                         const boost::filesystem::path& signature,
                         const std::string& comment) const;
    // The key line of the public key file: the base64 a root lists the key by.
    std::string PublicKeyLine() const;

    // Makes `releaseDirectory` ready to serve: writes its update_index, listing every file
    // in it with `sequence`, and signs it into update_index.minisig, as the vendor's
    // `./dev sign` does; with header lines in `header`, a version 3 index that holds them.
    void SignRelease(const boost::filesystem::path& releaseDirectory, std::uint64_t sequence = 1,
                     const update::IndexHeader& header = {}) const;

private:
    boost::filesystem::path publicKey_;
    boost::filesystem::path secretKey_;
};

}  // namespace vlto::test
