// Applying increments: a repository cloned from a chain's full bundle
// brought to what the whole chain leaves.
#pragma once

#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/gitexec/gitexec.h"
#include "services/stowline-worker/archive/maker.h"

namespace stw::archive {

// The branches and tags of the repository at repo, and with pulls its
// pull-request heads.
Result<Refs> ListRefs(const Context& ctx, const gitexec::Runner& git, const std::string& repo,
                      bool pulls);

// Adds each increment's objects to the repository at repo, in order (each
// one's prerequisites must be there), then applies the changes of the refs
// (an empty object deletes the ref); when they move HEAD, HEAD names a
// branch at its commit: the one it names when that still fits.
Status ApplyIncrements(const Context& ctx, const gitexec::Runner& git, const std::string& repo,
                       const std::vector<std::string>& increments, const Refs& changes);

}  // namespace stw::archive
