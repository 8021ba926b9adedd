// The forms a file may travel in, as the built updater meets them on a loopback server:
// the patch from the installed version, the compressed file, the file itself. Each case
// spoils what the server gives in one way, and the file must still be installed, from the
// next form in line, with only the forms in line fetched.
#include "release_index_writer.hpp"
#include "support/app_directory.hpp"
#include "support/child_process.hpp"
#include "support/installed_programs.hpp"
#include "support/named_cases.hpp"
#include "update/release_index.hpp"
#include "update/sha256.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vlto::test {
namespace {

const std::string kFile = "bin/app.dll";

// Some incompressible bytes, then text: a file that both a patch and compression shrink.
std::string OldContent() {
    std::mt19937 random(7);
    std::string content;
    for (int i = 0; i < 64 * 1024; ++i) content += static_cast<char>(random() & 0xFF);
    for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i % 97) + " of the text\n";
    return content;
}

std::string NewContent() {
    std::string content = OldContent();
    content.replace(1000, 7, "changed");
    content += "one more line\n";
    return content;
}

enum class Form { kPatch, kCompressed, kWhole };

class FormsRelease {
public:
    FormsRelease() {
        WriteFile(Under(old_.path(), kFile), OldContent());
        dir.Install(kFile, OldContent());
        dir.Publish(kFile, NewContent());
        Sign(manifest::ReleaseIndexText(dir.release(), 1, {{old_.path()}, true}));
        dir.WriteManifest(dir.BaseUrl(), {L"bin\\app.dll"});
        updater = InstallPrograms(dir.app());
    }

    // The path under the base URL of the file's form, or of the file itself.
    std::string PathOf(Form form) const {
        update::ReleaseIndex index;
        EXPECT_TRUE(index.Parse(index_));
        std::size_t position = 0;
        EXPECT_NE(index.Find(kFile, position), nullptr);
        std::size_t first = 0;
        std::size_t count = 0;
        index.FormsOf(position, first, count);
        for (std::size_t at = first; at < first + count; ++at) {
            const bool patch = index.FormAt(at).kind == update::IndexedForm::Kind::kPatch;
            if (patch == (form == Form::kPatch) && form != Form::kWhole)
                return std::string(index.FormPathAt(at));
        }
        EXPECT_EQ(form, Form::kWhole) << "the index lacks a form";
        return kFile;
    }

    // Serves `bytes` as the form, listed with their own length and digest: genuine as far
    // as the index goes, whatever they decode to.
    void ReplaceSigned(Form form, const std::string& bytes) {
        const std::string path = PathOf(form);
        WriteFile(dir.release() / path, bytes);
        const std::size_t at = index_.find(" " + path + "\n");
        ASSERT_NE(at, std::string::npos);
        // The line ends with "LENGTH SHA256 PATH": replace the two fields before the path.
        const std::size_t digestStart = at - 64;
        const std::size_t lengthStart = index_.rfind(' ', digestStart - 2) + 1;
        index_.replace(lengthStart, at - lengthStart,
                       std::to_string(bytes.size()) + " " +
                           update::HexDigest(update::Sha256Of(bytes)));
        Sign(index_);
    }

    // Writes `bytes` over the form without touching the index.
    void Spoil(Form form, const std::string& bytes) { WriteFile(dir.release() / PathOf(form), bytes); }

    std::string Zstd(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"zstd", "-q", "-f"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const ProcessResult made = RunProcess(command);
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return ReadFile(old_.path() / "made.zst");
    }
    // A genuine patch from the old content to `content`.
    std::string PatchTo(const std::string& content) {
        WriteFile(old_.path() / "target", content);
        return Zstd({"--patch-from=" + Under(old_.path(), kFile).string(),
                     (old_.path() / "target").string(), "-o", (old_.path() / "made.zst").string()});
    }
    const fs::path& scratch() const { return old_.path(); }
    // Publishes other files, each `bin/app.dll` followed by its suffix, indexes the release
    // again with its forms, and lists them all in the manifest.
    void PublishBeside(const std::vector<std::pair<std::string, std::string>>& files) {
        std::vector<std::wstring> entries = {L"bin\\app.dll"};
        for (const auto& [suffix, content] : files) {
            dir.Publish(kFile + suffix, content);
            entries.push_back(L"bin\\app.dll" + std::wstring(suffix.begin(), suffix.end()));
        }
        fs::remove_all(dir.release() / "update_forms");
        Sign(manifest::ReleaseIndexText(dir.release(), 1, {{old_.path()}, true}));
        dir.WriteManifest(dir.BaseUrl(), entries);
    }

    AppDirectory dir;
    fs::path updater;

private:
    void Sign(const std::string& text) {
        index_ = text;
        WriteFile(dir.release() / "update_index", index_);
        dir.key().Sign(dir.release() / "update_index");
    }

    TempDirectory old_{"vlto-old-release"};
    std::string index_;
};

struct FormCase {
    const char* name;
    std::function<void(FormsRelease&)> arrange;
    std::vector<Form> fetched;  // in this order, and nothing else of the file
};

VLTO_PRINTS_ITS_NAME(FormCase)

const FormCase kCases[] = {
    {"PatchApplied", [](FormsRelease&) {}, {Form::kPatch}},
    {"InstalledFileIsNoPatchSource",
     [](FormsRelease& r) { r.dir.Install(kFile, OldContent() + "edited locally"); },
     {Form::kCompressed}},
    {"NothingInstalled", [](FormsRelease& r) { fs::remove(Under(r.dir.app(), kFile)); },
     {Form::kCompressed}},
    {"PatchCorrupted",
     [](FormsRelease& r) {
         std::string patch = ReadFile(r.dir.release() / r.PathOf(Form::kPatch));
         patch[patch.size() / 2] ^= 0x55;
         r.Spoil(Form::kPatch, patch);
     },
     {Form::kPatch, Form::kCompressed}},
    // Cut every time: asked again for its missing bytes three times, then given up.
    {"PatchCut",
     [](FormsRelease& r) {
         r.dir.server().SetRules("{\"" + r.PathOf(Form::kPatch) + "\": {\"truncate\": 10}}");
     },
     {Form::kPatch, Form::kPatch, Form::kPatch, Form::kPatch, Form::kCompressed}},
    // Cut once: the rest of it arrives on the next request.
    {"PatchCutOnce",
     [](FormsRelease& r) {
         r.dir.server().SetRules("{\"" + r.PathOf(Form::kPatch) + "\": {\"truncate\": 10, \"times\": 1}}");
     },
     {Form::kPatch, Form::kPatch}},
    {"PatchEndless",
     [](FormsRelease& r) {
         r.dir.server().SetRules("{\"" + r.PathOf(Form::kPatch) + "\": {\"endless\": true}}");
     },
     {Form::kPatch, Form::kCompressed}},
    {"PatchMissing",
     [](FormsRelease& r) { fs::remove(r.dir.release() / r.PathOf(Form::kPatch)); },
     {Form::kPatch, Form::kCompressed}},
    // Signed, so genuine as a form, but what it decodes to is not the file.
    {"PatchDecodesBeyondTheLength",
     [](FormsRelease& r) { r.ReplaceSigned(Form::kPatch, r.PatchTo(NewContent() + "x")); },
     {Form::kPatch, Form::kCompressed}},
    {"PatchDecodesShort",
     [](FormsRelease& r) {
         const std::string content = NewContent();
         r.ReplaceSigned(Form::kPatch, r.PatchTo(content.substr(0, content.size() - 1)));
     },
     {Form::kPatch, Form::kCompressed}},
    {"PatchDecodesToOtherBytes",
     [](FormsRelease& r) {
         std::string content = NewContent();
         content[5000] ^= 1;
         r.ReplaceSigned(Form::kPatch, r.PatchTo(content));
     },
     {Form::kPatch, Form::kCompressed}},
    {"PatchAndCompressedFormFail",
     [](FormsRelease& r) {
         r.dir.server().SetRules("{\"" + r.PathOf(Form::kPatch) + "\": {\"truncate\": 10}, \"" +
                                 r.PathOf(Form::kCompressed) + "\": {\"status\": 500}}");
     },
     {Form::kPatch, Form::kPatch, Form::kPatch, Form::kPatch, Form::kCompressed, Form::kWhole}},
    // 256 MiB of zeros in a few KiB, once without its size in the frame (streamed) and once
    // with it: either is refused at the signed length, and the file travels whole.
    {"CompressedFormIsABomb",
     [](FormsRelease& r) {
         fs::remove(Under(r.dir.app(), kFile));
         const fs::path bomb = r.scratch() / "bomb.zst";
         ASSERT_EQ(RunProcess({"sh", "-c",
                               "head -c 268435456 /dev/zero | zstd -q -1 >'" + bomb.string() + "'"})
                       .exitCode,
                   0);
         r.ReplaceSigned(Form::kCompressed, ReadFile(bomb));
     },
     {Form::kCompressed, Form::kWhole}},
    {"CompressedFormDeclaresTooMuch",
     [](FormsRelease& r) {
         fs::remove(Under(r.dir.app(), kFile));
         const fs::path zeros = r.scratch() / "zeros";
         ASSERT_EQ(RunProcess({"truncate", "-s", "256M", zeros.string()}).exitCode, 0);
         r.ReplaceSigned(Form::kCompressed,
                         r.Zstd({"-1", zeros.string(), "-o", (r.scratch() / "made.zst").string()}));
     },
     {Form::kCompressed, Form::kWhole}},
};

class ReleaseFormsTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(ReleaseFormsTest, InstallsTheFileFromTheFirstFormThatHolds) {
    FormsRelease release;
    GetParam().arrange(release);
    const ProcessResult run = RunUpdater(release.updater);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(release.dir.Installed(kFile), NewContent());
    const std::string report = ReadFile(release.dir.app() / "update_report");
    EXPECT_NE(report.find("result 0\n"), std::string::npos) << report;

    std::vector<std::string> fetched;
    for (const std::string& request : release.dir.server().Requests()) {
        if (request.find("update_index") == std::string::npos &&
            request.rfind("/update_roots/", 0) != 0) {
            fetched.push_back(request);
        }
    }
    std::vector<std::string> expected;
    for (const Form form : GetParam().fetched) expected.push_back("/" + release.PathOf(form));
    EXPECT_EQ(fetched, expected);

    // Each form that gave way is a line of its own, naming the file, the step and the next
    // form; none is a failure of the release. A form asked again for its missing bytes is
    // still one form.
    EXPECT_EQ(report.find("\nfailed\t"), std::string::npos) << report;
    std::vector<Form> tried;
    for (const Form form : GetParam().fetched) {
        if (tried.empty() || tried.back() != form) tried.push_back(form);
    }
    std::size_t fallbacks = 0;
    for (std::size_t at = report.find("\nfallback\t"); at != std::string::npos;
         at = report.find("\nfallback\t", at + 1)) {
        const std::string line = report.substr(at + 1, report.find('\n', at + 1) - at - 1);
        EXPECT_TRUE(line.rfind("fallback\tdownload\t" + kFile + "\t", 0) == 0 ||
                    line.rfind("fallback\tdecode\t" + kFile + "\t", 0) == 0)
            << line;
        ASSERT_LT(fallbacks + 1, tried.size()) << report;
        const Form next = tried[fallbacks + 1];
        EXPECT_NE(line.find(next == Form::kWhole ? "next: the file itself"
                                                 : "next: the compressed form"),
                  std::string::npos)
            << line;
        ++fallbacks;
    }
    EXPECT_EQ(fallbacks, tried.size() - 1) << report;
}

INSTANTIATE_TEST_SUITE_P(Forms, ReleaseFormsTest, ::testing::ValuesIn(kCases), CaseName());

// A release that fails keeps what arrived of a form as it keeps a file's: the part is
// named by the form's own digest, and the next pass that fetches the form asks for the rest.
TEST(ReleaseFormsResume, APartOfAFormWaitsForTheNextPass) {
    FormsRelease release;
    const std::string patchPath = release.PathOf(Form::kPatch);
    const std::string patch = ReadFile(release.dir.release() / patchPath);
    ASSERT_GT(patch.size(), 10u);
    release.dir.server().SetRules("{\"" + patchPath + "\": {\"truncate\": 10}, \"" +
                                  release.PathOf(Form::kCompressed) + "\": {\"status\": 500}, \"" +
                                  kFile + "\": {\"status\": 500}}");
    RunUpdater(release.updater);
    EXPECT_EQ(release.dir.Installed(kFile), OldContent());
    const std::string report = ReadFile(release.dir.app() / "update_report");
    EXPECT_NE(report.find("result 3\n"), std::string::npos) << report;
    const fs::path part = release.dir.app() / "update" /
                          (update::HexDigest(update::Sha256Of(patch)) + ".partial");
    ASSERT_TRUE(fs::is_regular_file(part));
    EXPECT_EQ(ReadFile(part), patch.substr(0, 10));

    release.dir.server().SetRules("{}");
    const ProcessResult run = RunUpdater(release.updater);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(release.dir.Installed(kFile), NewContent());
    const std::vector<std::string> ranges = release.dir.server().RangesAsked();
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.back(), patchPath + " bytes=10-");
}

// A form lands beside its file's staged name, under a name no other file of the release
// is staged at: files named as the staged forms would be are installed as they are, and
// the file itself from its patch.
TEST(ReleaseFormsNames, AFormIsNeverStagedAtAnotherFilesName) {
    FormsRelease release;
    release.PublishBeside({{".patch", "a file of the release named as the patch's stage"},
                           {".zst", "and one named as the compressed form's"}});
    const ProcessResult run = RunUpdater(release.updater);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(release.dir.Installed(kFile), NewContent());
    EXPECT_EQ(release.dir.Installed(kFile + ".patch"),
              "a file of the release named as the patch's stage");
    EXPECT_EQ(release.dir.Installed(kFile + ".zst"), "and one named as the compressed form's");
    const std::vector<std::string> requests = release.dir.server().Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/" + release.PathOf(Form::kPatch)), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/" + kFile), 0);
    const std::string report = ReadFile(release.dir.app() / "update_report");
    EXPECT_EQ(report.find("fallback"), std::string::npos) << report;
}

// A file above the decoder's bound travels whole, whatever forms the index names for it:
// neither its patch nor its compressed form is fetched.
TEST(ReleaseFormsBound, AFileAboveTheDecoderBoundTravelsWhole) {
    AppDirectory dir;
    const std::string old(static_cast<std::size_t>(update::kMaxDecodedFormBytes) + 1, 'o');
    std::string changed = old;
    changed[10] = 'n';
    dir.Install("big.dat", old);
    dir.Publish("big.dat", changed);
    const std::string digest = update::HexDigest(update::Sha256Of(changed));
    const std::string form = "a zstd frame that is never fetched";
    WriteFile(dir.release() / "f" / "big.zst", form);
    const std::string formFields =
        std::to_string(form.size()) + " " + update::HexDigest(update::Sha256Of(form)) + " f/big.zst\n";
    WriteFile(dir.release() / "update_index",
              "vlto-release-index 2\nsequence 1\n" + std::to_string(changed.size()) + " " +
                  digest + " big.dat\nzstd " + formFields + "patch " +
                  update::HexDigest(update::Sha256Of(old)) + " " + formFields);
    dir.key().Sign(dir.release() / "update_index");
    dir.WriteManifest(dir.BaseUrl(), {L"big.dat"});
    const fs::path updater = InstallPrograms(dir.app());

    const ProcessResult run = RunUpdater(updater);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(dir.Installed("big.dat") == changed);
    const std::vector<std::string> requests = dir.server().Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/f/big.zst"), 0);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/big.dat"), 1);
}

// An installed file above the decoder's bound is never a patch's source, even when a patch
// from it is listed: the compressed form travels instead, and the installed file is not
// even read for its digest.
TEST(ReleaseFormsBound, AnInstalledFileAboveTheDecoderBoundIsNoPatchSource) {
    AppDirectory dir;
    const std::string installed(static_cast<std::size_t>(update::kMaxDecodedFormBytes) + 1, 'o');
    const std::string changed(100000, 'n');
    dir.Install("big.dat", installed);
    dir.Publish("big.dat", changed);
    TempDirectory scratch("vlto-forms-bound");
    fs::create_directories(dir.release() / "f");
    WriteFile(scratch.path() / "new", changed);
    ASSERT_EQ(RunProcess({"zstd", "-q", (scratch.path() / "new").string(), "-o",
                          (dir.release() / "f" / "big.zst").string()})
                  .exitCode,
              0);
    const std::string compressed = ReadFile(dir.release() / "f" / "big.zst");
    const std::string patch = "a patch that is never fetched";
    WriteFile(dir.release() / "f" / "big.patch", patch);
    WriteFile(dir.release() / "update_index",
              "vlto-release-index 2\nsequence 1\n" + std::to_string(changed.size()) + " " +
                  update::HexDigest(update::Sha256Of(changed)) + " big.dat\nzstd " +
                  std::to_string(compressed.size()) + " " +
                  update::HexDigest(update::Sha256Of(compressed)) + " f/big.zst\npatch " +
                  update::HexDigest(update::Sha256Of(installed)) + " " +
                  std::to_string(patch.size()) + " " + update::HexDigest(update::Sha256Of(patch)) +
                  " f/big.patch\n");
    dir.key().Sign(dir.release() / "update_index");
    dir.WriteManifest(dir.BaseUrl(), {L"big.dat"});
    const fs::path updater = InstallPrograms(dir.app());

    const ProcessResult run = RunUpdater(updater);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(dir.Installed("big.dat") == changed);
    const std::vector<std::string> requests = dir.server().Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/f/big.patch"), 0);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/f/big.zst"), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/big.dat"), 0);
}

}  // namespace
}  // namespace vlto::test
