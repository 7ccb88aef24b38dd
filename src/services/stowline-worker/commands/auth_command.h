// The auth command: 'auth status' reports the stored logins and how runs
// reach GitHub and are coordinated, never a secret; 'auth token openrouter'
// prints the OpenRouter key for scripts.
#pragma once

#include <string>

#include "services/stowline-worker/commands/command.h"
#include "services/stowline-worker/credentials/credential.h"

namespace stw::commands {

Status AuthCommand(const Context& ctx, const Streams& streams, const Args& args);

// The EXPIRES cell of a stored login, as of now.
std::string expiry(const credentials::Credential& credential,
                   credentials::TimePoint now = std::chrono::system_clock::now());

}  // namespace stw::commands
