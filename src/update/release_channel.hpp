// `update_channel`: the channels this install takes releases of, written by the installer
// or the update interface, one name a line:
//
//     stable
//     stable-lts
//
// - Each line is one channel name (ASCII letters, digits, `-` and `.`, as an index's
//   `channel` line holds it), compared byte for byte, case included; lines end with LF
//   or CR LF, the last one may end without either. At most kMaxChannelListBytes.
// - Without the file every index is taken, with a channel or without, as before channels
//   were. With it, only an index whose channel it lists: one of another channel, or with
//   none, is refused.
// - The file narrows what the install takes, so nothing at the name may widen it again:
//   a file that is not the updater's own (another user's, one others may write, a link, a
//   directory), one that cannot be read, or one that does not hold the format (an empty
//   line, another byte, no name at all) takes no release at all, until it is written
//   again. Taking it for absent would let whoever can make names in the directory move
//   the install to any channel.
#pragma once

#include "update/outcome.hpp"
#include "update/release_index.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vlto::update {

// A few names of a few bytes each; anything larger is no list of channels.
constexpr std::size_t kMaxChannelListBytes = 4096;

// The names of a list's text, in its order; false when the text is not a list.
bool ParseChannelList(std::string_view text, std::vector<std::string>& channels);

// Whether this install takes an index of `header`'s channel, by the application
// directory's `update_channel`: success, or the refusal (step `index`) and why.
Outcome JudgeChannel(const boost::filesystem::path& applicationDirectory,
                     const IndexHeader& header);

}  // namespace vlto::update
