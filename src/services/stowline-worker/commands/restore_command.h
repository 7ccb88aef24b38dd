// The restore command: archived repositories back from the sink into a
// directory, checked first as verify checks them.
#pragma once

#include "services/stowline-worker/commands/command.h"

namespace stw::commands {

Status RestoreCommand(const Context& ctx, const Streams& streams, const Args& args);

}  // namespace stw::commands
