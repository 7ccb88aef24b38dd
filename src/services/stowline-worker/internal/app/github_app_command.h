// The github-app command: registers the backup GitHub App and names the
// steps a manifest cannot take.
#pragma once

#include "services/stowline-worker/internal/app/command.h"

namespace stw::app {

Status GitHubAppCommand(const Context& ctx, const Streams& streams, const Args& args);

}  // namespace stw::app
