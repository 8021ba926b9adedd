// Whether this install takes a genuine release now: the index verified and bound to its
// release, before anything of it is staged. Its channel must be one the install lists,
// and a release rolled out to part of the installs must have drawn this one.
#pragma once

#include "update/outcome.hpp"
#include "update/release_index.hpp"

#include <boost/filesystem/path.hpp>

namespace vlto::update {

// Success; a refusal of the index (step `index`: another channel, no channel, a list of
// channels that cannot be taken); or, for a release this install is not drawn into yet,
// a deferral (IsDeferral, step `rollout`), with the share and the bucket in its detail.
Outcome AdmitRelease(const boost::filesystem::path& applicationDirectory,
                     const ReleaseIndex& index);

}  // namespace vlto::update
