#include "update/text_mode_input.hpp"

namespace vlto::update {

namespace {

// Large enough that a manifest is read in one or two calls, small enough to live on any stack
// of buffers without thought.
constexpr std::size_t kChunkSize = 64 * 1024;

}  // namespace

TextModeInput::TextModeInput(platform::InputFile& file)
    // A carriage return held back from the previous chunk may come out in front of a full
    // chunk of other bytes, so the text buffer has room for one byte more.
    : file_(file), raw_(kChunkSize), text_(kChunkSize + 1) {
    setg(text_.data(), text_.data(), text_.data());
}

TextModeInput::int_type TextModeInput::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    char* const begin = text_.data();
    char* out = begin;
    // A chunk holding nothing but a carriage return yields no text until the next chunk
    // shows what follows it, so keep reading until there is text or the file ends.
    while (out == begin && !atEnd_) {
        std::size_t received = 0;
        const platform::Status status = file_.Read(raw_.data(), raw_.size(), received);
        if (status != 0) {
            // What was read before the failure has been handed out; nothing after it can be
            // trusted, so the input simply ends here and the caller asks status().
            status_ = status;
            atEnd_ = true;
            pendingCarriageReturn_ = false;
            break;
        }
        if (received == 0) {
            // A carriage return at the very end of the file has no line feed to join.
            if (pendingCarriageReturn_) {
                *out++ = '\r';
                pendingCarriageReturn_ = false;
            }
            atEnd_ = true;
            break;
        }
        // A carriage return is held back until the next byte shows whether it starts a
        // CR LF pair, even when that byte is in the next chunk.
        for (std::size_t i = 0; i < received; ++i) {
            const char byte = raw_[i];
            if (pendingCarriageReturn_) {
                pendingCarriageReturn_ = false;
                if (byte == '\n') {
                    *out++ = '\n';
                    continue;
                }
                *out++ = '\r';
            }
            if (byte == '\r') {
                pendingCarriageReturn_ = true;
            } else {
                *out++ = byte;
            }
        }
    }
    setg(begin, begin, out);
    if (out == begin) {
        return traits_type::eof();
    }
    return traits_type::to_int_type(*begin);
}

}  // namespace vlto::update
