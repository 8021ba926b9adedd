/*
 * Runs the minisign tool as a child process to make a key pair and to sign files with it, and
 * throws with the tool's error text when it exits with a failure. Sign and SignRelease both end in
 * SignInto, which builds the trusted comment; SignWithComment takes the caller's instead. The
 * secret key is read from its file at each signing, so the key directory has to last as long as
 * the object is used.
 */
#include "support/signing_key.hpp"

#include "support/child_process.hpp"
#include "support/temp_directory.hpp"

#include "release_index_writer.hpp"

#include <boost/filesystem/operations.hpp>

#include <ctime>
#include <stdexcept>

namespace vlto::test {

SigningKey::SigningKey(const boost::filesystem::path& directory)
    : publicKey_(directory / "minisign.pub"), secretKey_(directory / "minisign.key") {
    boost::filesystem::create_directories(directory);
    const ProcessResult made = RunProcess({"minisign", "-G", "-W", "-f", "-p", publicKey_.string(),
                                           "-s", secretKey_.string()});
    if (made.exitCode != 0) throw std::runtime_error("minisign -G failed: " + made.err);
}

void SigningKey::Sign(const boost::filesystem::path& file, bool legacy) const {
    SignInto(file, file.string() + ".minisig", legacy);
}

void SigningKey::SignInto(const boost::filesystem::path& file,
                          const boost::filesystem::path& signature, bool legacy) const {
    // The trusted comment the updater requires, written out rather than left to the
    // tool's default: the signed file's name as a field of its own.
    const std::string comment = "timestamp:" + std::to_string(std::time(nullptr)) +
                                "\tfile:" + file.filename().string() + (legacy ? "" : "\thashed");
    std::vector<std::string> argv = {"minisign", "-S", "-s", secretKey_.string(), "-m",
                                     file.string(), "-x", signature.string(), "-t", comment};
    // The flag and the comment's missing "hashed" field go together: both mark a signature over
    // the file itself.
    if (legacy) argv.push_back("-l");
    const ProcessResult signed_ = RunProcess(argv);
    if (signed_.exitCode != 0) throw std::runtime_error("minisign -S failed: " + signed_.err);
}

void SigningKey::SignWithComment(const boost::filesystem::path& file,
                                 const boost::filesystem::path& signature,
                                 const std::string& comment) const {
    const ProcessResult signed_ =
        RunProcess({"minisign", "-S", "-s", secretKey_.string(), "-m", file.string(), "-x",
                    signature.string(), "-t", comment});
    if (signed_.exitCode != 0) throw std::runtime_error("minisign -S failed: " + signed_.err);
}

std::string SigningKey::PublicKeyLine() const {
    const std::string text = ReadFile(publicKey_);
    // The key is the second line, after the comment line: for "c\nK\n" start is 2 and the
    // substring one character long. Without any line feed npos + 1 wraps to 0 and the whole text
    // is returned.
    const std::size_t start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
}

void SigningKey::SignRelease(const boost::filesystem::path& releaseDirectory,
                             std::uint64_t sequence, const update::IndexHeader& header) const {
    const boost::filesystem::path index = releaseDirectory / "update_index";
    // Written before signing, because the signature covers the index's bytes; a file added to the
    // directory later is not listed until another call.
    WriteFile(index, manifest::ReleaseIndexText(releaseDirectory, sequence, header));
    Sign(index);
}

}  // namespace vlto::test
