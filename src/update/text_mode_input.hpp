// A stream buffer that reads a file as a Windows text-mode stream would, except that a
// byte 0x1A is data like any other.
#pragma once

#include "platform/platform.hpp"

#include <streambuf>
#include <vector>

namespace vlto::update {

// Reads through a fixed buffer; a carriage return followed by a line feed reads as one
// line feed, every other byte reads as it is.
class TextModeInput : public std::streambuf {
public:
    explicit TextModeInput(platform::InputFile& file);

    // The error code of a read that failed, or 0.
    platform::Status status() const { return status_; }

protected:
    int_type underflow() override;

private:
    platform::InputFile& file_;
    std::vector<char> raw_;
    std::vector<char> text_;
    bool pendingCarriageReturn_ = false;
    bool atEnd_ = false;
    platform::Status status_ = 0;
};

}  // namespace vlto::update
