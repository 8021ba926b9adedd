#include "update/zstd_decoder.hpp"

#include "platform/platform.hpp"
#include "update/outcome.hpp"
#include "update/sha256.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer, a parameter of the stable API
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace vlto::update {

namespace {

constexpr std::size_t kReadBytes = 128 * 1024;
// What one call of the decoder is given of the frame (see DecodeInto).
constexpr std::size_t kSliceBytes = 256;

struct ContextFree {
    void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};

// Decodes into a mapping of the new file whose size is the signed length. The output
// buffer is that whole view and never moves (ZSTD_d_stableOutBuffer), so the decoder
// takes its history from it instead of a window buffer of its own.
FormFault DecodeInto(ZSTD_DCtx* dctx, platform::InputFile& input,
                     const platform::MappedFile& reference, const platform::MappedFile& output,
                     const IndexedFile& file) {
    std::vector<char> chunk;
    try {
        chunk.resize(kReadBytes);
    } catch (const std::bad_alloc&) {
        return FormFault::kNoMemory;
    }
    Sha256 digest;
    ZSTD_outBuffer out{output.writable(), output.size(), 0};
    std::size_t judged = 0;
    std::size_t released = 0;
    bool frameEnded = false;
    for (;;) {
        std::size_t received = 0;
        if (input.Read(chunk.data(), chunk.size(), received) != 0) return FormFault::kUnreadable;
        if (received == 0) break;
        if (frameEnded) return FormFault::kMalformed;  // bytes after the one frame
        for (std::size_t fed = 0; fed < received && !frameEnded;) {
            // A few bytes at a time: a block of a patch can stand for 128 KiB of output in
            // a few bytes of its own, so one call given the whole chunk could decode all of
            // the file before the memory behind it is given back.
            const std::size_t slice = std::min(kSliceBytes, received - fed);
            ZSTD_inBuffer in{chunk.data() + fed, slice, 0};
            const std::size_t result = ZSTD_decompressStream(dctx, &out, &in);
            fed += in.pos;
            if (ZSTD_isError(result)) {
                // The buffer ends at the signed length: a frame that announces more, or
                // goes on beyond it, finds no room there.
                const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
                return code == ZSTD_error_dstSize_tooSmall ||
                               code == ZSTD_error_noForwardProgress_destFull
                           ? FormFault::kBeyondLength
                           : FormFault::kMalformed;
            }
            digest.Add(output.data() + judged, out.pos - judged);
            judged = out.pos;
            if (judged - released >= kResidentDecodedBytes) {
                output.Release(judged);
                reference.Release(reference.size());
                released = judged;
            }
            if (result == 0) {
                frameEnded = true;
                if (fed < received) return FormFault::kMalformed;
            }
        }
    }
    if (!frameEnded) return FormFault::kMalformed;  // cut short
    if (out.pos != file.length) return FormFault::kShort;
    if (digest.Finish() != file.sha256) return FormFault::kNotGenuine;
    return FormFault::kNone;
}

}  // namespace

const char* FormFaultText(FormFault fault) {
    switch (fault) {
        case FormFault::kNone: return "decoded";
        case FormFault::kUnreadable: return "could not be read";
        case FormFault::kTooLarge: return "is above the decoder's bound";
        case FormFault::kMalformed: return "is not one whole zstd frame the decoder takes";
        case FormFault::kBeyondLength: return "decodes beyond the file's signed length";
        case FormFault::kShort: return "decodes to less than the file's signed length";
        case FormFault::kNotGenuine: return "decodes to bytes that are not the file the index gives";
        case FormFault::kNoMemory: return "found no memory to decode";
        case FormFault::kUnwritable: return "could not be decoded into the staging directory";
        case FormFault::kSourceNotOwn:
            return "is made from an installed file that another user may change, which is never mapped";
    }
    return "failed";
}

FormFault DecodeForm(const boost::filesystem::path& form, const boost::filesystem::path& reference,
                     const IndexedFile& file, const boost::filesystem::path& target) {
    if (file.length > kMaxDecodedFormBytes) return FormFault::kTooLarge;
    platform::MappedFile source;
    if (!reference.empty()) {
        const platform::Status mapped =
            platform::MapForReading(reference, kMaxDecodedFormBytes, source);
        if (mapped == platform::kTooLargeToMap) return FormFault::kTooLarge;
        // Another user could cut it short under the mapping: the file travels in its next
        // form instead.
        if (mapped == platform::kNotOwnFile) return FormFault::kSourceNotOwn;
        if (mapped != 0) return FormFault::kUnreadable;
    }
    std::unique_ptr<ZSTD_DCtx, ContextFree> context(ZSTD_createDCtx());
    if (!context) return FormFault::kNoMemory;
    ZSTD_DCtx* const dctx = context.get();
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxFormWindowLog)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1))) {
        return FormFault::kNoMemory;
    }
    // The prefix is referenced where it lies, never copied.
    if (source.size() != 0 &&
        ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, source.data(), source.size()))) {
        return FormFault::kNoMemory;
    }
    platform::InputFile input;
    if (input.Open(form) != 0) return FormFault::kUnreadable;

    platform::MappedFile output;
    if (platform::MapNewFile(target, file.length, output) != 0) return FormFault::kUnwritable;
    FormFault fault = DecodeInto(dctx, input, source, output, file);
    if (output.Close() != 0 && fault == FormFault::kNone) fault = FormFault::kUnwritable;
    // Best effort: a decoded file left behind goes with the staging directory.
    if (fault != FormFault::kNone) IgnoreOutcome(platform::Remove(target));
    return fault;
}

}  // namespace vlto::update
