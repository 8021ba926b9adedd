#include "update/update_manifest.hpp"

#include "platform/platform.hpp"
#include "update/text_mode_input.hpp"
#include "update/wide_text.hpp"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/tracking.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <istream>
#include <locale>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vlto::update {
namespace {

// The writer's std::size_t is 32 bits wide, so no string it wrote is longer.
constexpr std::uint64_t kMaxStringLength = 0xFFFFFFFFu;

// The whitespace that the archive's own number reading skips (the "C" locale's).
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a length field: optional whitespace, then decimal digits. Unlike a stream's
// number reading it takes no sign, so "-1" cannot turn into a huge length.
bool ReadLength(std::streambuf& buffer, std::uint64_t& length) {
    using traits = std::streambuf::traits_type;
    int c = buffer.sgetc();
    while (c != traits::eof() && IsSpace(c)) c = buffer.snextc();
    if (c == traits::eof() || c < '0' || c > '9') return false;
    length = 0;
    while (c != traits::eof() && c >= '0' && c <= '9') {
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
        if (length > kMaxStringLength) return false;
        c = buffer.snextc();
    }
    return true;
}

// Reads one string field: its length, exactly one separator character, then the code
// units, two bytes each, low byte first. False when the field is malformed, too long or
// cut short.
bool ReadString(std::streambuf& buffer, std::wstring& text) {
    using traits = std::streambuf::traits_type;
    std::uint64_t length = 0;
    if (!ReadLength(buffer, length)) return false;
    // Checked before anything is allocated: the length comes from the file.
    if (length > kMaxManifestStringUnits) return false;
    if (traits::eq_int_type(buffer.sbumpc(), traits::eof())) return false;

    // The bytes land in the front of the string's own storage and are widened there, so
    // the string is the only memory the field takes.
    const auto units = static_cast<std::size_t>(length);
    text.assign(units, L'\0');
    char* const bytes = reinterpret_cast<char*>(text.data());
    const auto size = static_cast<std::streamsize>(units * 2);
    if (buffer.sgetn(bytes, size) != size) return false;
    // From the last unit to the first: the character for unit i starts at byte
    // i * sizeof(wchar_t), at or past byte 2i, so it covers only units already widened.
    for (std::size_t i = units; i-- > 0;) {
        const auto low = static_cast<unsigned char>(bytes[2 * i]);
        const auto high = static_cast<unsigned char>(bytes[2 * i + 1]);
        text[i] = static_cast<wchar_t>(low | (high << 8));
    }
    JoinSurrogatePairs(text);
    return true;
}

// The archive sizes its buffer from the signature's length before it compares the
// signature, so a file starting with a huge number would have it allocate and clear that
// much memory. Only one length can lead to the right signature, so anything else is
// turned away before the archive sees it.
bool StartsWithSignatureLength(const boost::filesystem::path& manifest) {
    platform::InputFile file;
    if (file.Open(manifest) != 0) return false;
    TextModeInput buffer(file);
    std::uint64_t length = 0;
    return ReadLength(buffer, length) &&
           length == std::char_traits<char>::length(boost::archive::BOOST_ARCHIVE_SIGNATURE());
}

// What the archive reads of the list before its strings. It carries the serialization
// traits of the std::vector<std::wstring> the application writes (class information in
// the preamble, tracked only when the file says so), so the archive reads the same object
// preamble, element count and item version. The strings themselves are read after it as
// 16-bit units, which the archive cannot do where wchar_t is 32 bits wide.
struct ListPreamble {
    std::uint64_t count = 0;

    template <class Archive>
    void serialize(Archive& archive, const unsigned int /*classVersion*/) {
        boost::serialization::collection_size_type size;
        archive >> size;
        if (archive.get_library_version() > boost::archive::library_version_type(3)) {
            boost::serialization::item_version_type itemVersion(0);
            archive >> itemVersion;
        }
        count = size;
    }
};

}  // namespace
}  // namespace vlto::update

BOOST_CLASS_IMPLEMENTATION(vlto::update::ListPreamble, boost::serialization::object_class_info)
BOOST_CLASS_TRACKING(vlto::update::ListPreamble, boost::serialization::track_selectively)

namespace vlto::update {

// The file, the text-mode translation over it and the archive reading from it, which
// refer to one another and so stay in one place for as long as the reader lives.
struct UpdateManifestReader::Input {
    platform::InputFile file;
    TextModeInput buffer{file};
    std::istream stream{&buffer};
    std::optional<boost::archive::text_iarchive> archive;
};

UpdateManifestReader::UpdateManifestReader() = default;
UpdateManifestReader::~UpdateManifestReader() = default;

Outcome UpdateManifestReader::Stop(Refusal refusal, platform::Status cause) {
    refusal_ = refusal;
    cause_ = cause;
    return status();
}

Outcome UpdateManifestReader::Open(const boost::filesystem::path& manifest) {
    manifest_ = manifest;
    input_ = std::make_unique<Input>();
    if (const platform::Status opened = input_->file.Open(manifest))
        return Stop(Refusal::kManifestRejected, opened);
    if (!StartsWithSignatureLength(manifest)) return Stop(Refusal::kManifestRejected);

    // Numbers are plain ASCII digits whatever the process's global locale says.
    input_->stream.imbue(std::locale::classic());
    try {
        input_->archive.emplace(input_->stream);
    } catch (const std::exception&) {
        // The signature or the archive version is wrong, or the file ends inside them.
        return Stop(Refusal::kManifestRejected, input_->buffer.status());
    }

    ListPreamble preamble;
    try {
        *input_->archive >> preamble;
    } catch (const std::exception&) {
        // A malformed preamble or count.
        return Stop(Refusal::kManifestUnreadable, input_->buffer.status());
    }
    // A list without even a base URL is no list.
    if (preamble.count == 0) return Stop(Refusal::kManifestUnreadable);
    remaining_ = preamble.count;
    refusal_.reset();
    return Succeeded();
}

bool UpdateManifestReader::Next(std::wstring& text) {
    if (refusal_ || remaining_ == 0) return false;
    if (!ReadString(input_->buffer, text) || input_->buffer.status() != 0) {
        refusal_ = Refusal::kManifestUnreadable;
        cause_ = input_->buffer.status();
        return false;
    }
    --remaining_;
    return true;
}

Outcome UpdateManifestReader::status() const {
    if (refusal_) return Refused(*refusal_, Step::kManifest, manifest_, cause_);
    // Until the last string has been read, the list is not known to be whole.
    if (remaining_ > 0) return Refused(Refusal::kManifestUnreadable, Step::kManifest, manifest_);
    return Succeeded();
}

Outcome ReadUpdateManifest(const boost::filesystem::path& manifest,
                           std::vector<std::wstring>& list) {
    list.clear();
    UpdateManifestReader reader;
    if (Outcome opened = reader.Open(manifest); opened.failed()) return opened;
    try {
        // No reserve: the count comes from the file and may be anything.
        for (std::wstring text; reader.Next(text);) list.push_back(std::move(text));
    } catch (const std::exception&) {
        // Memory running out while the list grows.
        list.clear();
        return Refused(Refusal::kManifestUnreadable, Step::kManifest, manifest);
    }
    Outcome read = reader.status();
    if (read.failed()) list.clear();
    return read;
}

}  // namespace vlto::update
