/*
 * Decides whether an index's channel is one the install lists. JudgeChannel reads the list, checks
 * the read's status and then the file's ownership, and only then has ParseChannelList split the
 * text and compares the header's channel with the names. Refusals over the list itself go through
 * Unread and carry its path; those over the index carry the path of `update_index`.
 */
#include "update/release_channel.hpp"

#include "update/own_names.hpp"

#include <algorithm>

namespace vlto::update {
namespace fs = boost::filesystem;

namespace {

std::string Listed(const std::vector<std::string>& channels) {
    std::string text;
    for (const std::string& channel : channels) {
        if (!text.empty()) text += ", ";
        text += channel;
    }
    return text;
}

// `cause` stays 0 when the read succeeded and the file was turned down for its ownership or its
// text.
Outcome Unread(const fs::path& file, const std::string& why, platform::Status cause = 0) {
    Outcome refused = Refused(Refusal::kChannelListUnread, Step::kIndex, file, cause);
    refused.detail = why;
    return refused;
}

}  // namespace

bool ParseChannelList(std::string_view text, std::vector<std::string>& channels) {
    std::vector<std::string> names;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0 and the last line would be read forever.
        // "stable\n" leaves nothing after its one name; "stable\n\n" leaves an empty line, which
        // is refused.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // An installer on Windows may end its lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!IsChannelName(line)) return false;
        names.emplace_back(line);
    }
    if (names.empty()) return false;
    // Assigned only here, so a refused text leaves the caller's vector as it was.
    channels = std::move(names);
    return true;
}

Outcome JudgeChannel(const fs::path& app, const IndexHeader& header) {
    const fs::path file = app / kChannelListName;
    std::string text;
    platform::FileIdentity identity;
    const platform::Status read = platform::ReadOwnFile(file, kMaxChannelListBytes, text, identity);
    // Must come before the general failure test, which would refuse a missing list.
    if (read == platform::kNothingThere) return Succeeded();
    if (read != 0) return Unread(file, "it cannot be read", read);
    if (!identity.own) {
        return Unread(file, "it is not the updater's own (another user's, writable by others, "
                            "or no regular file)");
    }
    std::vector<std::string> channels;
    if (!ParseChannelList(text, channels))
        return Unread(file, "it is not one channel name a line");
    const fs::path index = file.parent_path() / "update_index";
    // The search below would refuse an empty channel too, since no parsed name is empty; this
    // branch gives it its own refusal.
    if (header.channel.empty()) {
        Outcome refused = Refused(Refusal::kNoChannel, Step::kIndex, index);
        refused.detail = Listed(channels);
        return refused;
    }
    if (std::find(channels.begin(), channels.end(), header.channel) == channels.end()) {
        Outcome refused = Refused(Refusal::kOtherChannel, Step::kIndex, index);
        refused.detail = "the index is of channel " + header.channel + ", update_channel lists " +
                         Listed(channels);
        return refused;
    }
    return Succeeded();
}

}  // namespace vlto::update
