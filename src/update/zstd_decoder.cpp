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
Outcome DecodeInto(ZSTD_DCtx* dctx, platform::InputFile& input,
                   const platform::MappedFile& reference, const platform::MappedFile& output,
                   const IndexedFile& file, const boost::filesystem::path& form) {
    const auto fault = [&form](Refusal refusal, platform::Status cause = 0) {
        return Refused(refusal, Step::kDecode, form, cause);
    };
    std::vector<char> chunk;
    try {
        chunk.resize(kReadBytes);
    } catch (const std::bad_alloc&) {
        return fault(Refusal::kFormNoMemory);
    }
    Sha256 digest;
    ZSTD_outBuffer out{output.writable(), output.size(), 0};
    std::size_t judged = 0;
    std::size_t released = 0;
    bool frameEnded = false;
    for (;;) {
        std::size_t received = 0;
        if (const platform::Status read = input.Read(chunk.data(), chunk.size(), received))
            return fault(Refusal::kFormUnreadable, read);
        if (received == 0) break;
        if (frameEnded) return fault(Refusal::kFormMalformed);  // bytes after the one frame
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
                return fault(code == ZSTD_error_dstSize_tooSmall ||
                                     code == ZSTD_error_noForwardProgress_destFull
                                 ? Refusal::kFormBeyondLength
                                 : Refusal::kFormMalformed);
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
                if (fed < received) return fault(Refusal::kFormMalformed);
            }
        }
    }
    if (!frameEnded) return fault(Refusal::kFormMalformed);  // cut short
    if (out.pos != file.length) return fault(Refusal::kFormShort);
    if (digest.Finish() != file.sha256) return fault(Refusal::kFormNotGenuine);
    return Succeeded();
}

}  // namespace

Outcome DecodeForm(const boost::filesystem::path& form, const boost::filesystem::path& reference,
                   const IndexedFile& file, const boost::filesystem::path& target) {
    const auto fault = [](Refusal refusal, const boost::filesystem::path& path,
                          platform::Status cause = 0) {
        return Refused(refusal, Step::kDecode, path, cause);
    };
    if (file.length > kMaxDecodedFormBytes) return fault(Refusal::kFormTooLarge, target);
    platform::MappedFile source;
    if (!reference.empty()) {
        const platform::Status mapped =
            platform::MapForReading(reference, kMaxDecodedFormBytes, source);
        if (mapped == platform::kTooLargeToMap) return fault(Refusal::kFormTooLarge, reference);
        // Another user could cut it short under the mapping: the file travels in its next
        // form instead.
        if (mapped == platform::kNotOwnFile) return fault(Refusal::kFormSourceNotOwn, reference);
        if (mapped != 0) return fault(Refusal::kFormUnreadable, reference, mapped);
    }
    std::unique_ptr<ZSTD_DCtx, ContextFree> context(ZSTD_createDCtx());
    if (!context) return fault(Refusal::kFormNoMemory, form);
    ZSTD_DCtx* const dctx = context.get();
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxFormWindowLog)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1))) {
        return fault(Refusal::kFormNoMemory, form);
    }
    // The prefix is referenced where it lies, never copied.
    if (source.size() != 0 &&
        ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, source.data(), source.size()))) {
        return fault(Refusal::kFormNoMemory, form);
    }
    platform::InputFile input;
    if (const platform::Status opened = input.Open(form))
        return fault(Refusal::kFormUnreadable, form, opened);

    platform::MappedFile output;
    if (const platform::Status made = platform::MapNewFile(target, file.length, output))
        return fault(Refusal::kFormUnwritable, target, made);
    Outcome decoded = DecodeInto(dctx, input, source, output, file, form);
    if (const platform::Status closed = output.Close(); closed != 0 && !decoded.failed())
        decoded = fault(Refusal::kFormUnwritable, target, closed);
    // Best effort: a decoded file left behind goes with the staging directory.
    if (decoded.failed()) IgnoreOutcome(platform::Remove(target));
    return decoded;
}

}  // namespace vlto::update
