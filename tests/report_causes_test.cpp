// Each mistake a vendor makes in publishing a release, as the real updater reports it in
// update_report and as `vlto_manifest check` names it: the cause itself, never one sentence
// for them all.
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/installed_programs.hpp"
#include "support/mounted_tmpfs.hpp"
#include "support/named_cases.hpp"
#include "support/signing_key.hpp"
#include "support/temp_directory.hpp"
#include "support/tls_server.hpp"
#include "platform/platform.hpp"
#include "update/download_url.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace vlto::test {
namespace {

// What one case set up, and the words each program must say of it.
struct Published {
    // Holds a reference, so the AppDirectory has to outlive this object. The test declares the
    // directory first, which means that the mounts and servers kept here are taken down before it
    // is.
    explicit Published(AppDirectory& d) : dir(d) {}
    AppDirectory& dir;
    std::wstring base;                   // the manifest's base URL
    std::vector<std::wstring> entries;   // the manifest's entries
    // A narrow copy of `base`, made before the case runs. A case that changes one has to change
    // the other, or the updater and the check would look at different URLs.
    std::string checked;                 // the URL `vlto_manifest check` is given
    std::map<std::string, std::string> checkEnvironment;
    // Looked for with an LF in front of it, so it has to start where a line of the report starts.
    // With an LF at its end it pins the whole line; without one, more words may follow.
    std::string reportLine;  // the start of a line of update_report
    // Looked for only from the first "problem: " of the check's output onwards.
    std::string problem;     // words of a "problem:" line of the check
    std::string never;       // words neither may say: a system message that misleads
    std::string skipped;     // why the case cannot run here; empty when it can
    // What the case keeps alive while the programs run.
    std::unique_ptr<TlsServer> tls;
    std::unique_ptr<HttpServer> https;
    // A CA bundle both programs run with (RunTrusting); empty: the system's own.
    fs::path trustedBundle;
    std::unique_ptr<MountedTmpfs> appDisk;
    std::unique_ptr<MountedTmpfs> checkDisk;
    std::unique_ptr<TempDirectory> other;
};

// Cuts each wide character down to one char, which is right for ASCII alone. The URLs of the test
// servers are all it is given.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The key ids of a signature and of a public key that differ, exactly as minisign prints
// them when it refuses the signature.
std::pair<std::string, std::string> KeyIdsAsMinisignShowsThem(const fs::path& file,
                                                              const fs::path& publicKey) {
    const ProcessResult verified =
        RunProcess({"minisign", "-V", "-p", publicKey.string(), "-m", file.string()});
    std::smatch ids;
    // Both streams are searched, so it does not matter which of them minisign writes its refusal
    // to.
    const std::string said = verified.out + verified.err;
    if (!std::regex_search(said, ids,
                           std::regex("key id in \\S+ is ([0-9A-F]+)\\s+but the key id in the "
                                      "public key is ([0-9A-F]+)"))) {
        // The function returns a value, so it cannot stop the test with ASSERT. It records the
        // failure and returns two empty ids.
        ADD_FAILURE() << "minisign did not name two key ids: " << said;
        return {};
    }
    // The matches point into `said`, so they are copied into strings before it goes away.
    return {ids[1], ids[2]};
}

// Why a certificate of the test's own cannot be made and trusted here (openssl, root and a
// mount namespace are needed); empty when it can.
std::string CertificatesUnavailable() {
    // The first obstacle found is the one reported as the reason to skip.
    if (std::string why = TrustingUnavailable(); !why.empty()) return why;
    return TlsServer::Unavailable();
}

struct Cause {
    const char* name;
    // Runs once a.txt is installed and published, but before the manifest is written and the
    // programs are installed. It may therefore still change the base URL and the entries, or mount
    // a disk over the application's directory.
    std::function<void(Published&)> make;
};

VLTO_PRINTS_ITS_NAME(Cause)

constexpr char kIndexLine[] = "failed\tindex\tupdate_index\t";

// Each case starts from a release that would install, spoils one thing, and states the words
// expected from both programs. A line of the report has four fields parted by tabs: the outcome,
// the step, the name and the cause.
const Cause kCauses[] = {
    {"IndexNotFound",
     [](Published& p) {
         // Only the index goes; its signature stays on the server. The expected URL comes from
         // DownloadUrl, so the case does not spell out how base and name are joined.
         fs::remove(p.dir.release() / "update_index");
         const std::string url = update::DownloadUrl(p.base, L"update_index");
         p.reportLine = std::string(kIndexLine) +
                        "update_index cannot be downloaded: the server answered HTTP 404 for " +
                        url + "\n";
         p.problem = "update_index cannot be downloaded: the server answered HTTP 404 for " + url;
     }},
    {"SignatureNotFound",
     [](Published& p) {
         fs::remove(p.dir.release() / "update_index.minisig");
         const std::string url = update::DownloadUrl(p.base, L"update_index.minisig");
         p.reportLine = std::string(kIndexLine) +
                        "update_index.minisig cannot be downloaded: the server answered HTTP 404 "
                        "for " + url + "\n";
         p.problem = "update_index.minisig cannot be downloaded: the server answered HTTP 404";
     }},
    {"FileNotFound",
     [](Published& p) {
         // The signed index still lists a.txt, so the index step succeeds and the failure belongs
         // to the file's download. The report puts the server's answer after a colon, the check
         // puts it in parentheses.
         fs::remove(p.dir.release() / "a.txt");
         const std::string url = update::DownloadUrl(p.base, L"a.txt");
         p.reportLine = "failed\tdownload\ta.txt\tthe download failed: the server answered HTTP "
                        "404 for " + url + "\n";
         p.problem = "a.txt: the download failed (the server answered HTTP 404 for " + url + ")";
     }},
    {"SignedByAnotherKey",
     [](Published& p) {
         p.other = std::make_unique<TempDirectory>("vlto-other-key");
         // Signing again with a second key leaves the index itself unchanged, so the signature is
         // the only thing wrong. The key's directory is held by `p.other`, which outlasts this
         // function.
         const SigningKey other(p.other->path());
         other.Sign(p.dir.release() / "update_index");
         // The ids come from minisign's own refusal, so the test shows that the updater prints
         // them in the same form a vendor sees from minisign.
         const auto [signedBy, trusted] = KeyIdsAsMinisignShowsThem(
             p.dir.release() / "update_index", p.dir.key().publicKeyFile());
         const std::string ids = "signed by key id " + signedBy +
                                 "; the installed root's release key ids are " + trusted +
                                 " (1 needed)";
         p.reportLine = std::string(kIndexLine) +
                        "update_index.minisig does not verify update_index against the release "
                        "keys of the installed root: " + ids + "\n";
         p.problem = ids;
     }},
    {"MalformedLine",
     [](Published& p) {
         const fs::path index = p.dir.release() / "update_index";
         std::string text = ReadFile(index);
         // Counted before the bad line is added: an index of N lines, each ended by LF, gets the
         // bad one as line N + 1.
         const auto line = std::count(text.begin(), text.end(), '\n') + 1;
         text += "12 not-a-digest extra.txt\n";
         WriteFile(index, text);
         // Signed again with the trusted key. Without this the changed index would be refused for
         // its signature, and its text would not be named as the cause.
         p.dir.key().Sign(index);
         const std::string where = "update_index is signed but malformed: line " +
                                   std::to_string(line) + ": expected a file line: LENGTH SHA256 PATH";
         p.reportLine = kIndexLine + where;
         p.problem = where;
     }},
    {"BaseUrlWithoutItsSlash",
     [](Published& p) {
         // Both forms of the URL lose their last character, the slash, so that the updater and the
         // check meet the same mistake.
         p.base.pop_back();
         p.checked.pop_back();
         p.reportLine = std::string(kIndexLine) +
                        "the base URL is refused: the base URL must end with '/': each entry is "
                        "appended to it as it is\n";
         p.problem = "the base URL must end with '/'";
     }},
    {"SelfSignedCertificate",
     [](Published& p) {
         // The reason is stored in `p.skipped` by the same statement that tests it; the test skips
         // after this function returns.
         if (p.skipped = TlsServer::Unavailable(); !p.skipped.empty()) return;
         // No bundle is set in this case, so both programs run with the system's own, which does
         // not know this certificate.
         p.tls = std::make_unique<TlsServer>(p.dir.release());
         p.base = p.tls->WideUrl();
         p.checked = p.tls->Url();
         // libcurl's own words, after the updater's.
         const std::string said =
             "the server's TLS certificate is refused: not trusted, not for the server's name, "
             "or out of date: SSL certificate problem: self";
         p.reportLine = kIndexLine + said;
         p.problem = said;
         // What libcurl's code for it would read as, taken for the system's own.
         p.never = platform::SystemMessage(EKEYREJECTED);
     }},
    // Trusted, but for another name than the one asked for, or out of date: libcurl's own
    // words for each.
    {"CertificateForAnotherName",
     [](Published& p) {
         if (p.skipped = CertificatesUnavailable(); !p.skipped.empty()) return;
         p.other = std::make_unique<TempDirectory>("vlto-certificates");
         // The last argument asks for a certificate that is still in date; the expired case below
         // passes true.
         const auto [certificate, key] = LocalhostCertificate(p.other->path() / "named", false);
         p.trustedBundle = p.other->path() / "bundle.pem";
         // The system's bundle with this certificate added makes it a trusted one. That leaves the
         // name as the only fault: it is made out for localhost, while the server is addressed as
         // 127.0.0.1.
         WriteFile(p.trustedBundle, ReadFile(kSystemCaBundle) + ReadFile(certificate));
         p.https = std::make_unique<HttpServer>(p.dir.release(), certificate, key, "127.0.0.1");
         p.base = p.https->WideUrl();
         p.checked = p.https->Url();
         const std::string said = "the server's TLS certificate is refused: not trusted, not for "
                                  "the server's name, or out of date: SSL: no alternative "
                                  "certificate subject name matches target host name '127.0.0.1'";
         p.reportLine = kIndexLine + said;
         p.problem = said;
     }},
    {"ExpiredCertificate",
     [](Published& p) {
         if (p.skipped = CertificatesUnavailable(); !p.skipped.empty()) return;
         p.other = std::make_unique<TempDirectory>("vlto-certificates");
         const auto [certificate, key] = LocalhostCertificate(p.other->path() / "expired", true);
         p.trustedBundle = p.other->path() / "bundle.pem";
         WriteFile(p.trustedBundle, ReadFile(kSystemCaBundle) + ReadFile(certificate));
         // Trusted through the bundle and addressed by the name it carries, so only its date can
         // be refused.
         p.https = std::make_unique<HttpServer>(p.dir.release(), certificate, key, "localhost");
         p.base = p.https->WideUrl();
         p.checked = p.https->Url();
         const std::string said = "the server's TLS certificate is refused: not trusted, not for "
                                  "the server's name, or out of date: SSL certificate problem: "
                                  "certificate has expired";
         p.reportLine = kIndexLine + said;
         p.problem = said;
     }},
    {"UpdatersOwnName",
     [](Published& p) {
         p.dir.Publish("update_journal", "a release that holds the updater's own name");
         // Publishing puts the file into the release; the entry in the manifest is what makes the
         // updater look it up. The entry is reported as skipped and not as failed, while the check
         // still counts it as a problem.
         p.entries.push_back(L"update_journal");
         p.reportLine = "skipped\tlookup\tupdate_journal\tthe entry names one of the updater's own "
                        "files\n";
         p.problem = "update_journal: the entry names one of the updater's own files, which "
                     "applications skip";
     }},
    {"SmallDisk",
     [](Published& p) {
         // 1048576 bytes, and with the 5 of "new a" the release comes to 1048581. The updater's
         // line asks for twice that, 2097162, while the check's line names 1048581.
         const std::uint64_t big = 1024 * 1024;
         p.dir.Publish("big.bin", std::string(big, 'b'));
         p.entries.push_back(L"big.bin");
         const std::uint64_t release = big + ReadFile(p.dir.release() / "a.txt").size();
         // At 64 MiB the disk has room for the programs and the manifest, which are installed
         // later. The test itself fills it up afterwards.
         p.appDisk = std::make_unique<MountedTmpfs>(p.dir.app(), "size=64m");
         if (!p.appDisk->mounted()) {
             p.skipped = "cannot mount a tmpfs here: " + p.appDisk->why();
             return;
         }
         // The mount hides what the directory held; the trusted key goes back in.
         WriteFile(p.dir.app() / "update_key.pub", ReadFile(p.dir.key().publicKeyFile()));
         p.dir.Install("a.txt", "old a");
         // The check downloads into TMPDIR: a disk of its own that cannot hold big.bin.
         const fs::path scratch = p.dir.app().parent_path() / "check-tmp";
         // At 256 KiB it cannot hold the 1 MiB file, so the check runs out of space in the middle
         // of its download.
         p.checkDisk = std::make_unique<MountedTmpfs>(scratch, "size=256k");
         // Goes to the check alone; the updater runs without this setting.
         p.checkEnvironment["TMPDIR"] = scratch.string();
         // Each file and its checked copy.
         p.reportLine = "failed\tspace\tupdate/\tthe disk has too little free space for the "
                        "release: it needs " + std::to_string(2 * release) + " bytes, ";
         if (!p.checkDisk->mounted()) {
             p.skipped = "cannot mount a tmpfs here: " + p.checkDisk->why();
             return;
         }
         p.problem = "is full (system error 28: No space left on device): the release needs " +
                     std::to_string(release) + " bytes, this file " + std::to_string(big);
     }},
};

class ReportCausesTest : public ::testing::TestWithParam<Cause> {};

TEST_P(ReportCausesTest, TheReportAndTheCheckNameTheCause) {
    AppDirectory dir;
    dir.Install("a.txt", "old a");
    dir.Publish("a.txt", "new a");
    Published published(dir);
    published.base = dir.BaseUrl();
    published.checked = Narrow(published.base);
    published.entries = {L"a.txt"};
    // Has to come before the manifest and the programs are put in place, because a disk mounted
    // afterwards would hide them.
    GetParam().make(published);
    if (!published.skipped.empty()) GTEST_SKIP() << published.skipped;

    dir.WriteManifest(published.base, published.entries);
    const fs::path updater = InstallPrograms(dir.app());
    // Done last, once everything the run needs is on the disk. The 512 KiB left are less than the
    // 2 MiB the release asks for.
    if (published.appDisk) LeaveFree(dir.app(), 512 * 1024);
    const ProcessResult run = published.trustedBundle.empty()
                                  ? RunUpdater(updater)
                                  : RunTrusting(published.trustedBundle, {updater.string(), "-u"});
    // The updater exits with 0 even though the release has a fault, so its exit code shows nothing
    // of the cause. That is read from update_report.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string report = ReadFile(dir.app() / "update_report");
    EXPECT_NE(report.find("\n" + published.reportLine), std::string::npos)
        << "expected: " << published.reportLine << "\nreport:\n" << report;
    if (!published.never.empty()) EXPECT_EQ(report.find(published.never), std::string::npos) << report;

    ProcessOptions options;
    options.environment = published.checkEnvironment;
    const std::vector<std::string> check{VLTO_MANIFEST_EXE, "check", "--key",
                                         dir.key().publicKeyFile().string(), published.checked};
    const ProcessResult checked = published.trustedBundle.empty()
                                      ? RunProcess(check, options)
                                      : RunTrusting(published.trustedBundle, check, options);
    // The check, unlike the updater, tells of a problem by its exit code.
    EXPECT_EQ(checked.exitCode, 1) << checked.out << checked.err;
    // Its position is where the next search starts, so that the expected words do not count if
    // they appear only in the output before the first problem.
    const std::size_t problem = checked.out.find("problem: ");
    ASSERT_NE(problem, std::string::npos) << checked.out << checked.err;
    EXPECT_NE(checked.out.find(published.problem, problem), std::string::npos)
        << "expected: " << published.problem << "\ncheck:\n" << checked.out;
    if (!published.never.empty())
        EXPECT_EQ(checked.out.find(published.never), std::string::npos) << checked.out;
}

INSTANTIATE_TEST_SUITE_P(Mistakes, ReportCausesTest, ::testing::ValuesIn(kCauses), CaseName());

}  // namespace
}  // namespace vlto::test
