// The run command: one backup run.
#pragma once

#include "services/stowline-worker/commands/command.h"

namespace stw::commands {

Status RunCommand(const Context& ctx, const Streams& streams, const Args& args);

}  // namespace stw::commands
