// The run command: one backup run.
#pragma once

#include "services/stowline-worker/internal/app/command.h"

namespace stw::app {

Status RunCommand(const Context& ctx, const Streams& streams, const Args& args);

}  // namespace stw::app
