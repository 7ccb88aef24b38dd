// The restore command: archived repositories back from the sink into a
// directory, checked first as verify checks them.
#pragma once

#include "services/stowline-worker/internal/app/command.h"

namespace stw::app {

Status RestoreCommand(const Context& ctx, const Streams& streams, const Args& args);

}  // namespace stw::app
