#include "services/stowline-worker/credentials/credential.h"

#include "platform/text/quote.h"
#include "services/stowline-worker/controladdress/address.h"

namespace stw::credentials {

std::string GitHubKey(std::string_view profile) { return "github:" + std::string(profile); }

std::string AgentKey(std::string_view address) {
  // Callers pass addresses that passed ParseURL; one that does not is kept
  // as written rather than lost.
  auto normalised = controladdress::ParseURL(address);
  return std::string(kAgentPrefix) + (normalised ? *normalised : std::string(address));
}

Result<std::string> ParseMode(std::string_view text) {
  if (text == kAuto || text == kKeychain || text == kFile) return std::string(text);
  return Fail(Errorf("unknown store {} (want auto, keychain or file)", text::Quote(text)));
}

}  // namespace stw::credentials
