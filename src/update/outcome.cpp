/*
 * Builds the values that report how an update step ended and turns them into text and integer
 * results. A refusal becomes a std::error_code in a category of its own, while a failed system
 * call keeps its number in the system category, so equal numbers from the two never compare equal.
 * Refused and SystemFailure pair such a code with the step and path, and leave the detail text
 * empty for others to fill. ResultCode and IsDeferral then read the code back by its category,
 * which works because every refusal code refers to the one category object that RefusalCategory
 * hands out.
 */
#include "update/outcome.hpp"

#include <string>

namespace vlto::update {

namespace {

// Supplies the texts for refusal codes, reached through error_code::message(). It holds no state,
// so the single shared instance can serve any number of codes.
class RefusalCategoryImpl final : public std::error_category {
public:
    // Streaming an error_code prints this name, a colon and the number, so a deferral, whose value
    // is 25, comes out as "vlto refusal:25".
    const char* name() const noexcept override { return "vlto refusal"; }
    std::string message(int value) const override {
        // An error_code can carry any int, so the value may match no enumerator; it then passes
        // the switch and gets the general text below. With no default label, compilers that check
        // enum switches can point out a new Refusal left without a text.
        switch (static_cast<Refusal>(value)) {
            case Refusal::kNotAcceptable: return "the entry is empty or climbs out";
            case Refusal::kNotIndexed: return "the release index does not vouch for the entry";
            case Refusal::kLinkLeadsOut: return "a link leads out of the application directory";
            case Refusal::kNotDownloaded: return "the download failed";
            case Refusal::kNotGenuine: return "the file is not the one the index gives";
            case Refusal::kNoTemporaryName: return "no free temporary name";
            case Refusal::kIndexNotDownloaded: return "update_index cannot be downloaded";
            case Refusal::kOlderRelease:
                return "the release is older than the one installed";
            case Refusal::kBaseUrlRefused: return "the base URL is refused";
            case Refusal::kJournalDamaged:
                return "the record of an earlier commit cannot be read";
            case Refusal::kNoTrustedRoot:
                return "the installed root cannot be read: update_root is damaged, or there is "
                       "neither update_root nor a readable update_key.pub";
            case Refusal::kRootExpired:
                return "the installed root has expired";
            case Refusal::kOtherRelease:
                return "the index belongs to a release published at another base URL";
            case Refusal::kUnboundIndex:
                return "the index names no base URL, and an installed release's index named one";
            case Refusal::kIndexNotValid:
                return "the index is outside its valid times: expired, or not yet valid";
            case Refusal::kUnvalidatedIndex:
                return "the index has no valid times, and an installed release's index had them";
            case Refusal::kUpdatersOwnName:
                return "the entry names one of the updater's own files";
            case Refusal::kDeviceName:
                return "the entry names a Windows device";
            case Refusal::kJournalNotOwn:
                return "not the updater's own (another user's, writable by others, or no regular "
                       "file): set aside, nothing of it done";
            case Refusal::kNotRecordedFile:
                return "not the file the record of the commit names: left alone";
            case Refusal::kNoSpace:
                return "the disk has too little free space for the release";
            case Refusal::kOtherChannel:
                return "the index is of a channel that update_channel does not list";
            case Refusal::kNoChannel:
                return "the index names no channel, and update_channel names the channels "
                       "this install takes";
            case Refusal::kChannelListUnread:
                return "update_channel cannot be taken as the channels this install takes, "
                       "so no release is";
            case Refusal::kInstallIdUnkept:
                return "update_install_id, which a rollout draws by, cannot be made or kept";
            case Refusal::kDeferred:
                return "the release is rolled out to part of the installs, not yet to this one";
            case Refusal::kManifestRejected:
                return "the manifest cannot be opened, or its header is not one the updater reads";
            case Refusal::kManifestUnreadable:
                return "the manifest's list is malformed, cut short or empty";
            // From here to kFormUnwritable the texts are predicates without a subject, because the
            // report puts the form's name in front. Rewording one as a full sentence would garble
            // that report.
            case Refusal::kFormUnreadable: return "could not be read";
            case Refusal::kFormTooLarge: return "is above the decoder's bound";
            case Refusal::kFormMalformed: return "is not one whole zstd frame the decoder takes";
            case Refusal::kFormBeyondLength: return "decodes beyond the file's signed length";
            case Refusal::kFormShort: return "decodes to less than the file's signed length";
            case Refusal::kFormNotGenuine:
                return "decodes to bytes that are not the file the index gives";
            case Refusal::kFormNoMemory: return "found no memory to decode";
            case Refusal::kFormUnwritable: return "could not be decoded beside the installed file";
            case Refusal::kNoManifest: return "there is no update manifest";
            case Refusal::kLockHeldElsewhere:
                return "another pass over the application directory holds its lock";
            // Also a predicate that needs the form's name before it, though it stands apart from
            // the other form texts.
            case Refusal::kFormSourceNotOwn:
                return "is made from an installed file that another user may change, which is "
                       "never mapped";
            case Refusal::kSignatureNotDownloaded:
                return "update_index.minisig cannot be downloaded";
            case Refusal::kIndexUnreadable:
                return "the downloaded update_index cannot be read back";
            case Refusal::kIndexNotSigned:
                return "update_index.minisig does not verify update_index against the release "
                       "keys of the installed root";
            case Refusal::kIndexMalformed: return "update_index is signed but malformed";
            case Refusal::kCertificateRefused:
                return "the server's TLS certificate is refused: not trusted, not for the "
                       "server's name, or out of date";
            case Refusal::kSignatureUnreadable:
                return "the downloaded update_index.minisig cannot be read back";
        }
        // Reached only for a number that is no Refusal, 0 included, since the enumerators start at
        // 1.
        return "refused";
    }
};

}  // namespace

// Returns string literals, so the pointer stays valid for the whole run and the caller must not
// free it.
const char* StepName(Step step) {
    switch (step) {
        case Step::kNone: return "none";
        case Step::kLookup: return "lookup";
        case Step::kStatus: return "status";
        case Step::kDirectory: return "directory";
        case Step::kDownload: return "download";
        case Step::kTemporaryName: return "temporary name";
        case Step::kCopy: return "copy";
        case Step::kReplace: return "replace";
        case Step::kIndex: return "index";
        case Step::kBarrier: return "barrier";
        case Step::kJournal: return "journal";
        case Step::kAside: return "aside";
        case Step::kFlush: return "flush";
        case Step::kRecord: return "record";
        case Step::kRecovery: return "recovery";
        case Step::kSpace: return "space";
        case Step::kRollout: return "rollout";
        case Step::kManifest: return "manifest";
        case Step::kDecode: return "decode";
        case Step::kLock: return "lock";
    }
    // Only a value cast from outside the enumeration gets here; the result is still a printable
    // string, not null.
    return "?";
}

// Error categories compare by address, not by name or content. The function-local static gives all
// callers the same object, built on first use even when several threads arrive together; a second
// instance would make equal refusals compare unequal.
const std::error_category& RefusalCategory() {
    static const RefusalCategoryImpl category;
    return category;
}

// The enumerator's number is the code's value. None is 0, which matters because error_code tests
// as false for 0 in any category, and Outcome::failed() would then take the refusal for success.
std::error_code MakeErrorCode(Refusal refusal) {
    return std::error_code(static_cast<int>(refusal), RefusalCategory());
}

// A default Outcome has an empty code, so failed() is false; its step is kNone and its path is
// empty.
Outcome Succeeded() {
    return Outcome{};
}

// The refusal goes into code and the system's number, if there is one, into cause. A failed
// download with status 28 yields code 4 in the refusal category and cause 28 in the system
// category. failed() looks at code alone.
Outcome Refused(Refusal refusal, Step step, const boost::filesystem::path& path,
                platform::Status cause) {
    Outcome outcome;
    outcome.code = MakeErrorCode(refusal);
    // With a cause of 0 the field stays empty, so testing it tells whether a system call lay
    // behind the refusal.
    if (cause != 0) outcome.cause = std::error_code(cause, std::system_category());
    outcome.step = step;
    outcome.path = path;
    return outcome;
}

// Takes a call's status as it is: 0 gives plain success, dropping step and path, so the caller
// need not test it first. Otherwise the number itself becomes the code and cause stays empty.
Outcome SystemFailure(platform::Status status, Step step, const boost::filesystem::path& path) {
    if (status == 0) return Succeeded();
    Outcome outcome;
    outcome.code = std::error_code(status, std::system_category());
    outcome.step = step;
    outcome.path = path;
    return outcome;
}

// Compares number and category together, so system error 25 is not mistaken for kDeferred, which
// is also 25. A deferral still counts as failed() and ResultCode gives 5 for it, so a caller that
// wants to treat it apart has to ask here.
bool IsDeferral(const Outcome& outcome) {
    return outcome.code == MakeErrorCode(Refusal::kDeferred);
}

int ResultCode(const Outcome& outcome) {
    if (!outcome.failed()) return 0;
    // The category has to be examined before the number is used: refusal 2 (kNotIndexed) must come
    // out as 5, whereas system error 2 is returned as 2.
    if (outcome.code.category() == RefusalCategory()) return kEntryRefused;
    return outcome.code.value();
}

}  // namespace vlto::update
