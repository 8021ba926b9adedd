#include "update/zstd_decoder.hpp"

#include "platform/platform.hpp"
#include "update/sha256.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer, a parameter of the stable API
#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <new>
#include <vector>

namespace vlto::update {

namespace {

constexpr std::size_t kReadBytes = 128 * 1024;

struct ContextFree {
    void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};

}  // namespace

FormFault ReadReference(const boost::filesystem::path& file, std::string& content) {
    content.clear();
    platform::InputFile input;
    std::uint64_t size = 0;
    if (input.Open(file) != 0 || input.Size(size) != 0) return FormFault::kUnreadable;
    if (size > kMaxDecodedFormBytes) return FormFault::kTooLarge;
    try {
        content.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return FormFault::kNoMemory;
    }
    std::size_t filled = 0;
    while (filled < content.size()) {
        std::size_t received = 0;
        if (input.Read(&content[filled], content.size() - filled, received) != 0 ||
            received == 0) {
            return FormFault::kUnreadable;  // shorter than it was a moment ago
        }
        filled += received;
    }
    return FormFault::kNone;
}

FormFault DecodeForm(const boost::filesystem::path& form, std::string_view reference,
                     const IndexedFile& file, std::string& decoded) {
    decoded.clear();
    if (file.length > kMaxDecodedFormBytes || reference.size() > kMaxDecodedFormBytes)
        return FormFault::kTooLarge;
    std::unique_ptr<ZSTD_DCtx, ContextFree> context(ZSTD_createDCtx());
    if (!context) return FormFault::kNoMemory;
    ZSTD_DCtx* const dctx = context.get();
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxFormWindowLog)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1))) {
        return FormFault::kNoMemory;
    }
    if (!reference.empty() &&
        ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, reference.data(), reference.size()))) {
        return FormFault::kNoMemory;
    }
    platform::InputFile input;
    if (input.Open(form) != 0) return FormFault::kUnreadable;

    // One byte more than the signed length: a frame that fills it decodes beyond it.
    const std::size_t signedLength = static_cast<std::size_t>(file.length);
    std::vector<char> chunk;
    try {
        decoded.resize(signedLength + 1);
        chunk.resize(kReadBytes);
    } catch (const std::bad_alloc&) {
        return FormFault::kNoMemory;
    }
    Sha256 digest;
    ZSTD_outBuffer out{decoded.data(), decoded.size(), 0};
    std::size_t judged = 0;
    bool frameEnded = false;
    for (;;) {
        std::size_t received = 0;
        if (input.Read(chunk.data(), chunk.size(), received) != 0) return FormFault::kUnreadable;
        if (received == 0) break;
        if (frameEnded) return FormFault::kMalformed;  // bytes after the one frame
        ZSTD_inBuffer in{chunk.data(), received, 0};
        while (in.pos < in.size) {
            const std::size_t result = ZSTD_decompressStream(dctx, &out, &in);
            if (out.pos > signedLength) return FormFault::kBeyondLength;
            if (ZSTD_isError(result)) {
                // A frame that announces more than the buffer holds is refused before
                // any of it is decoded.
                return ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall
                           ? FormFault::kBeyondLength
                           : FormFault::kMalformed;
            }
            digest.Add(decoded.data() + judged, out.pos - judged);
            judged = out.pos;
            if (result == 0) {
                frameEnded = true;
                if (in.pos < in.size) return FormFault::kMalformed;
                break;
            }
        }
    }
    if (!frameEnded) return FormFault::kMalformed;  // cut short
    if (out.pos != signedLength) return FormFault::kShort;
    if (digest.Finish() != file.sha256) return FormFault::kNotGenuine;
    decoded.resize(signedLength);
    return FormFault::kNone;
}

}  // namespace vlto::update
