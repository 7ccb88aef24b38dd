// The logout command: removes stored logins; 'logout all' also the links to
// control planes and the GitHub App registration.
#pragma once

#include "services/stowline-worker/internal/app/command.h"

namespace stw::app {

Status LogoutCommand(const Context& ctx, const Streams& streams, const Args& args);

}  // namespace stw::app
