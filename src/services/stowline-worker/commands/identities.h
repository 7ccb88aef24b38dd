// The identities verify and restore decrypt encrypted archives with.
#pragma once

#include <optional>
#include <vector>

#include "platform/age/keys.h"
#include "platform/errors/errors.h"
#include "services/stowline-worker/config/config.h"

namespace stw::commands {

// The identities of BACKUP_DECRYPT_IDENTITY's file; none when it is unset.
Result<std::optional<std::vector<age::Identity>>> DecryptionIdentities(
    const config::Config& configuration);

}  // namespace stw::commands
