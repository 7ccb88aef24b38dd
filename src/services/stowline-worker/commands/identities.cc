#include "services/stowline-worker/commands/identities.h"

namespace stw::commands {

Result<std::optional<std::vector<age::Identity>>> DecryptionIdentities(
    const config::Config& configuration) {
  if (configuration.DecryptIdentity.empty()) return std::nullopt;
  auto identities = age::ReadIdentityFile(configuration.DecryptIdentity);
  if (!identities) return Fail(Errorf("BACKUP_DECRYPT_IDENTITY: {}", identities.error().Message()));
  return std::optional(*std::move(identities));
}

}  // namespace stw::commands
