// The verify command: every recorded archive read back, compared with the
// state and restored in a temporary directory.
#pragma once

#include "services/stowline-worker/commands/command.h"

namespace stw::commands {

Status VerifyCommand(const Context& ctx, const Streams& streams, const Args& args);

}  // namespace stw::commands
