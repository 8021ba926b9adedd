#include "update/release_admission.hpp"

#include "update/release_channel.hpp"
#include "update/rollout.hpp"

namespace vlto::update {

Outcome AdmitRelease(const boost::filesystem::path& app, const ReleaseIndex& index) {
    // A release of another channel is refused before any id is drawn for it.
    if (Outcome channel = JudgeChannel(app, index.header()); channel.failed()) return channel;
    return JudgeRollout(app, index);
}

}  // namespace vlto::update
