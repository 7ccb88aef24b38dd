// The verify command: every recorded archive read back, compared with the
// state and restored in a temporary directory.
#pragma once

#include "services/stowline-worker/internal/app/command.h"

namespace stw::app {

Status VerifyCommand(const Context& ctx, const Streams& streams, const Args& args);

}  // namespace stw::app
