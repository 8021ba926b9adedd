// The release record: its text read strictly, what stands at its name counted by whose it
// is, and written only when it has something new to say.
#include "update/release_record.hpp"
#include "update/minisign.hpp"
#include "update/update_root.hpp"

#include "support/child_process.hpp"
#include "support/named_cases.hpp"
#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace vlto::update {
namespace {

namespace fs = boost::filesystem;
using test::ReadFile;
using test::WriteFile;

// The exact bytes of a record in which only the bound mark is set. Cases append to it to spoil it,
// and the writing tests compare whole files with it, so a change of format has to be made here as
// well.
const std::string kBound = "vlto-release-record 1\nbound-to-base 1\n";

// A case where `parsed` is false expects the mark to be false too, whatever `boundToBase` says.
struct TextCase {
    const char* name;
    std::string text;
    bool parsed;
    bool boundToBase;
};
VLTO_PRINTS_ITS_NAME(TextCase)

class RecordTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(RecordTextTest, ParsesOrRefusesTheWhole) {
    const TextCase& c = GetParam();
    ReleaseRecord record;
    // Starts out true so that a parser which leaves the field alone is caught. A text without the
    // key has to bring it to false, and so does a refused text: after "Empty" the call returns
    // false and the mark must be false as well.
    record.boundToBase = true;
    ASSERT_EQ(ParseReleaseRecord(c.text, record), c.parsed);
    EXPECT_EQ(record.boundToBase, c.parsed && c.boundToBase);
}

// The refused texts each stay close to a good one, so that one rule at a time decides. KeyTwice,
// for example, is kBound with its second line repeated, and LastLineWithoutItsEnd is kBound
// without its final LF.
INSTANTIATE_TEST_SUITE_P(
    Text, RecordTextTest,
    ::testing::Values(TextCase{"NothingSeen", "vlto-release-record 1\n", true, false},
                      TextCase{"BoundToBase", kBound, true, true},
                      TextCase{"NoFormatLine", "bound-to-base 1\n", false, false},
                      TextCase{"AnotherFormat", "vlto-release-record 2\nbound-to-base 1\n", false,
                               false},
                      TextCase{"Empty", "", false, false},
                      TextCase{"LastLineWithoutItsEnd", "vlto-release-record 1\nbound-to-base 1",
                               false, false},
                      TextCase{"CarriageReturns", "vlto-release-record 1\r\nbound-to-base 1\r\n",
                               false, false},
                      TextCase{"KeyTwice", kBound + "bound-to-base 1\n", false, false},
                      TextCase{"UnknownKey", kBound + "colour blue\n", false, false},
                      TextCase{"ValueNotOne", "vlto-release-record 1\nbound-to-base 0\n", false,
                               false},
                      TextCase{"KeyWithoutValue", "vlto-release-record 1\nbound-to-base\n", false,
                               false},
                      TextCase{"EmptyLine", kBound + "\n", false, false}),
    test::CaseName());

TEST(RecordText, WritesWhatItReadsBack) {
    // A record with nothing set is written as its format line alone: a mark that is not set leaves
    // its line out and is never written as 0, which the parser would refuse.
    ReleaseRecord record;
    EXPECT_EQ(ReleaseRecordText(record), "vlto-release-record 1\n");
    record.boundToBase = true;
    EXPECT_EQ(ReleaseRecordText(record), kBound);
    ReleaseRecord back;
    ASSERT_TRUE(ParseReleaseRecord(ReleaseRecordText(record), back));
    EXPECT_EQ(back, record);
}

// What stands at the record's name, and how the updater counts it.
struct SourceCase {
    const char* name;
    std::function<std::string(const fs::path& record)> make;  // empty, or why it cannot run
    // Also settles which mark the test expects from the reader: kRead and kDamaged go with true,
    // the other sources with false.
    RecordSource source;
};
VLTO_PRINTS_ITS_NAME(SourceCase)

std::string Run(const std::vector<std::string>& argv) {
    // Gives back an empty string on exit code 0, so a case can return the result as its own reason
    // not to run. A chmod or chown that fails therefore skips the case and does not fail it.
    // `argv` must hold at least the program's name.
    const test::ProcessResult run = test::RunProcess(argv);
    return run.exitCode == 0 ? std::string() : argv.front() + ": " + run.err;
}

const SourceCase kSources[] = {
    {"Nothing", [](const fs::path&) { return std::string(); }, RecordSource::kNone},
    {"TheUpdatersOwn",
     [](const fs::path& record) {
         WriteFile(record, kBound);
         return std::string();
     },
     RecordSource::kRead},
    {"OwnButMalformed",
     [](const fs::path& record) {
         WriteFile(record, "bound-to-base 1\n");
         return std::string();
     },
     RecordSource::kDamaged},
    {"OwnButLargerThanAnyRecord",
     [](const fs::path& record) {
         // The 38 good bytes of kBound and 8192 more make 8230. The good start must not be taken
         // by itself: the whole file counts as damaged.
         WriteFile(record, kBound + std::string(8192, '#'));
         return std::string();
     },
     RecordSource::kDamaged},
    {"WritableByTheGroup",
     [](const fs::path& record) {
         WriteFile(record, kBound);
         // The mode is set after the file is written, because the umask could strip the group's
         // write bit at creation. The text is a good record, so the permission alone makes it
         // foreign.
         return Run({"chmod", "0664", record.string()});
     },
     RecordSource::kForeign},
    {"OwnedByAnotherUser",
     [](const fs::path& record) {
         // Only a privileged process may give a file away, so an ordinary user's run skips this
         // case. The text written below is good, which leaves the owner as the one reason to
         // refuse it.
         if (::geteuid() != 0) return std::string("chown to another uid needs root");
         WriteFile(record, kBound);
         return Run({"chown", "54321:54321", record.string()});
     },
     RecordSource::kForeign},
    {"ALinkToTheUpdatersOwnFile",
     [](const fs::path& record) {
         // The target is a good record of the updater's own, so a reader that followed the link
         // would report kRead. The link's relative target is resolved from the directory that
         // holds the link.
         WriteFile(record.parent_path() / "target", kBound);
         fs::create_symlink("target", record);
         return std::string();
     },
     RecordSource::kForeign},
    {"ADirectory",
     [](const fs::path& record) {
         fs::create_directory(record);
         return std::string();
     },
     RecordSource::kForeign},
    {"AFifo",
     [](const fs::path& record) {
         // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would wait
         // forever. The case ends only if the reader avoids that.
         return ::mkfifo(record.c_str(), 0600) == 0 ? std::string() : std::string("mkfifo");
     },
     RecordSource::kForeign},
};

class RecordSourceTest : public ::testing::TestWithParam<SourceCase> {};

// Damage reads as bound although nothing could be parsed from it, as with OwnButMalformed, which
// lacks its format line. A foreign file reads as not bound even where its text is kBound, as with
// WritableByTheGroup.
TEST_P(RecordSourceTest, CountsOnlyTheUpdatersOwnAndDamageAtItsStrictest) {
    const SourceCase& c = GetParam();
    test::TempDirectory dir("vlto-record");
    const fs::path record = dir.path() / kReleaseRecordName;
    if (const std::string skip = c.make(record); !skip.empty()) GTEST_SKIP() << skip;
    RecordSource source = RecordSource::kNone;
    const ReleaseRecord read = ReadReleaseRecord(dir.path(), &source);
    EXPECT_EQ(source, c.source);
    // Only what the updater wrote, or damage to it, says a bound index was installed.
    EXPECT_EQ(read.boundToBase,
              c.source == RecordSource::kRead || c.source == RecordSource::kDamaged);
}

INSTANTIATE_TEST_SUITE_P(Name, RecordSourceTest, ::testing::ValuesIn(kSources), test::CaseName());

// Builds the smallest index these tests need: the format line, a sequence, the given header lines
// and one file line for a path `a` with a made-up digest. `header` is spliced in as it is, so it
// must be empty or consist of whole lines, each with its LF. The parse is checked with EXPECT
// because ASSERT cannot be used in a function that returns a value.
ReleaseIndex IndexOf(const std::string& header) {
    ReleaseIndex index;
    const std::string text = "vlto-release-index 3\nsequence 1\n" + header + "1 " +
                             std::string(64, 'a') + " a\n";
    EXPECT_TRUE(index.Parse(text)) << text;
    return index;
}

TEST(RecordInstalledIndex, WritesOnlyWhatIsNewAndMendsDamage) {
    test::TempDirectory dir("vlto-record");
    const fs::path record = dir.path() / kReleaseRecordName;
    const ReleaseIndex unbound = IndexOf("");
    const ReleaseIndex bound = IndexOf("base http://h/\n");

    // An install that has seen no bound index keeps no record.
    ASSERT_EQ(RecordInstalledIndex(dir.path(), unbound), 0);
    EXPECT_FALSE(fs::exists(record));
    ASSERT_EQ(RecordInstalledIndex(dir.path(), bound), 0);
    EXPECT_EQ(ReadFile(record), kBound);
    struct stat status {};
    ASSERT_EQ(::stat(record.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0022, 0u) << "a record others may write is not read back";
    // An unbound index installed later takes nothing away, and a record that already says
    // it all is left as the same file.
    ASSERT_EQ(RecordInstalledIndex(dir.path(), unbound), 0);
    ASSERT_EQ(RecordInstalledIndex(dir.path(), bound), 0);
    EXPECT_EQ(ReadFile(record), kBound);
    // Equal text cannot tell an untouched record from one rewritten with the same bytes. The inode
    // belongs to the file standing at the name, so it is compared with the one taken after the
    // first write.
    struct stat after {};
    ASSERT_EQ(::stat(record.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, status.st_ino);

    WriteFile(record, "vlto-release-record 1\nbound-to-base 1\ngarbage\n");
    // The index installed here is unbound, so the mark in the new file comes from the damaged
    // record, which reads as bound. The damage alone is reason enough to write, and the garbage
    // line is gone afterwards.
    ASSERT_EQ(RecordInstalledIndex(dir.path(), unbound), 0);
    EXPECT_EQ(ReadFile(record), kBound);
    EXPECT_FALSE(fs::exists(dir.path() / "update_release_record.new"));
}

// A record someone made writable by others is not the updater's; the one written in its
// place must be, or the install would never again hold what it has seen.
TEST(RecordInstalledIndex, TheRecordWrittenOverAForeignOneIsTheUpdatersOwn) {
    test::TempDirectory dir("vlto-record");
    const fs::path record = dir.path() / kReleaseRecordName;
    WriteFile(record, "vlto-release-record 1\n");
    // Set by chmod because the umask could take the write bits away when the file is created. The
    // text itself would parse.
    ASSERT_EQ(::chmod(record.c_str(), 0666), 0);
    RecordSource source = RecordSource::kNone;
    (void)ReadReleaseRecord(dir.path(), &source);
    ASSERT_EQ(source, RecordSource::kForeign);

    ASSERT_EQ(RecordInstalledIndex(dir.path(), IndexOf("base http://h/\n")), 0);
    // `source` still holds kForeign from the first read, so kRead here shows that this second read
    // found the new file to be the updater's own.
    const ReleaseRecord read = ReadReleaseRecord(dir.path(), &source);
    EXPECT_EQ(source, RecordSource::kRead);
    EXPECT_TRUE(read.boundToBase);
    struct stat status {};
    ASSERT_EQ(::stat(record.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0022, 0u);
}

// A key line of a made-up release key, `variant` making each one different.
std::string KeyLineOf(unsigned char variant) {
    // Fills the id and the key with bytes that count up from a start taken from `variant`: 1
    // starts the id at 1 and the key at 3, 2 starts them at 2 and 6. Values above 255 wrap around.
    // No secret key belongs to it, so it serves to compare lines and not to verify signatures.
    PublicKey key;
    for (std::size_t i = 0; i < key.keyId.size(); ++i) key.keyId[i] = static_cast<std::uint8_t>(variant + i);
    for (std::size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<std::uint8_t>(variant * 3 + i);
    return PublicKeyLine(key);
}

TEST(RecordText, ReadsTheTimesAndTheSignersOrRefusesTheWhole) {
    const std::string one = KeyLineOf(1);
    const std::string two = KeyLineOf(2);
    // The lines stand in the order the writer gives them, since the text is compared with the
    // written form below. There is no bound line, so the round trip also shows that the keys do
    // not depend on each other.
    const std::string text = "vlto-release-record 1\nvalid-seen 1\nvalid-from 20261221031500\n"
                             "signed-by " + one + "," + two + "\n";
    ReleaseRecord record;
    ASSERT_TRUE(ParseReleaseRecord(text, record));
    EXPECT_TRUE(record.validSeen);
    EXPECT_EQ(record.validFrom, 20261221031500ULL);
    EXPECT_EQ(record.signedBy, one + "," + two);
    EXPECT_EQ(ReleaseRecordText(record), text);
    // Each text follows a good format line, so the line itself has to be the cause of the refusal:
    // a value other than 1, a leading zero, an empty value, a comma with no key on one side, a
    // trailing space, and a key line cut to 40 characters.
    for (const std::string& bad :
         std::vector<std::string>{"valid-seen 0\n", "valid-from 020261221031500\n", "valid-from \n", "signed-by \n",
          "signed-by " + one + ",\n", "signed-by ," + one + "\n", "signed-by " + one + " \n",
          "signed-by " + one.substr(0, 40) + "\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseReleaseRecord("vlto-release-record 1\n" + bad, record));
    }
}

ReleaseIndex ValidIndex(const std::string& from, const std::string& signers) {
    ReleaseIndex index = IndexOf("valid " + from + " 99991231235959\n");
    // The signers are no part of the index text, so they are set after the parse.
    // RecordInstalledIndex takes them from the index object.
    index.SetSigners(signers);
    return index;
}

// The latest FROM is kept however the releases come; the signers are those of the release
// installed last; a damaged record takes no times or signer for granted.
TEST(RecordInstalledIndex, KeepsTheLatestStartAndTheLastSigners) {
    test::TempDirectory dir("vlto-record");
    const fs::path record = dir.path() / kReleaseRecordName;
    ASSERT_EQ(RecordInstalledIndex(dir.path(), ValidIndex("20270101000000", KeyLineOf(1))), 0);
    // This FROM is a month earlier than the one before. The record keeps 20270101000000, the
    // larger number, but takes over the second key as its signer, so the two fields follow
    // different rules within one write.
    ASSERT_EQ(RecordInstalledIndex(dir.path(), ValidIndex("20261201000000", KeyLineOf(2))), 0);
    ReleaseRecord read = ReadReleaseRecord(dir.path());
    EXPECT_TRUE(read.validSeen);
    EXPECT_EQ(read.validFrom, 20270101000000ULL);
    EXPECT_EQ(read.signedBy, KeyLineOf(2));
    // An index without the line takes nothing of the times away.
    ReleaseIndex plain = IndexOf("");
    plain.SetSigners(KeyLineOf(3));
    ASSERT_EQ(RecordInstalledIndex(dir.path(), plain), 0);
    read = ReadReleaseRecord(dir.path());
    EXPECT_TRUE(read.validSeen);
    EXPECT_EQ(read.validFrom, 20270101000000ULL);
    EXPECT_EQ(read.signedBy, KeyLineOf(3));

    // The format line is good and only the value is not a number, yet the whole record is damaged.
    // Only the bound mark then takes its strict value; the times and the signers fall back to
    // unset.
    WriteFile(record, "vlto-release-record 1\nvalid-from x\n");
    read = ReadReleaseRecord(dir.path());
    EXPECT_TRUE(read.boundToBase);
    EXPECT_FALSE(read.validSeen);
    EXPECT_EQ(read.validFrom, 0u);
    EXPECT_EQ(read.signedBy, "");
}

TEST(SignersStillListed, EverySignerMustStillBeAReleaseKey) {
    UpdateRoot root;
    PublicKey kept;
    ASSERT_TRUE(ParsePublicKeyLine(KeyLineOf(1), kept));
    // The root lists the first key alone. No recorded signer at all passes, as there is nothing to
    // miss, while the pair of keys 1 and 2 fails because of the second, though the first is
    // listed. Text that is no key line matches no release key and fails too.
    root.releaseKeys = {kept};
    EXPECT_TRUE(SignersStillListed("", root));
    EXPECT_TRUE(SignersStillListed(KeyLineOf(1), root));
    EXPECT_FALSE(SignersStillListed(KeyLineOf(2), root));
    EXPECT_FALSE(SignersStillListed(KeyLineOf(1) + "," + KeyLineOf(2), root));
    EXPECT_FALSE(SignersStillListed("garbage", root));
}

}  // namespace
}  // namespace vlto::update
