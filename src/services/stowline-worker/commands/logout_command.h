// The logout command: removes stored logins; 'logout all' also the links to
// control planes and the GitHub App registration.
#pragma once

#include "services/stowline-worker/commands/command.h"

namespace stw::commands {

Status LogoutCommand(const Context& ctx, const Streams& streams, const Args& args);

}  // namespace stw::commands
