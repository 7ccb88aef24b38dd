// The login command: 'login github' (the backup GitHub App's device flow, or
// the GitHub CLI's token) and 'login openrouter' (a new OpenRouter key).
#pragma once

#include <string>
#include <string_view>

#include "services/stowline-worker/commands/command.h"

namespace stw::commands {

Status LoginCommand(const Context& ctx, const Streams& streams, const Args& args);

// How a login's kind is shown to people ("GitHub App user token").
std::string kindName(std::string_view kind);

}  // namespace stw::commands
