// The github-app command: registers the backup GitHub App and names the
// steps a manifest cannot take.
#pragma once

#include "services/stowline-worker/commands/command.h"

namespace stw::commands {

Status GitHubAppCommand(const Context& ctx, const Streams& streams, const Args& args);

}  // namespace stw::commands
