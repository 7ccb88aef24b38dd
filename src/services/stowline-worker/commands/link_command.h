// The link and unlink commands: a machine is linked to a control plane by
// the agent token that the control plane's device flow gives it.
#pragma once

#include <cstdint>

#include "services/stowline-worker/commands/command.h"

namespace stw::commands {

Status LinkCommand(const Context& ctx, const Streams& streams, const Args& args);
Status UnlinkCommand(const Context& ctx, const Streams& streams, const Args& args);

// The whole minutes a link code lasts, as the operator is told: at least 1,
// and 10 when the control plane gave no lifetime.
int64_t linkCodeMinutes(int64_t expires_in);

}  // namespace stw::commands
