// 'login openrouter': a new OpenRouter key through its PKCE flow, stored
// under "openrouter:default".
#pragma once

#include "services/stowline-worker/commands/command.h"

namespace stw::commands {

Status loginOpenRouter(const Context& ctx, const Streams& streams, const Args& args);

}  // namespace stw::commands
