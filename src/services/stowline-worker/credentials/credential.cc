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

std::string_view BackendName(Backend backend) {
  switch (backend) {
    case Backend::kKeychain:
      return "keychain";
    case Backend::kFile:
      return "file";
  }
  return "file";
}

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kAuto:
      return "auto";
    case Mode::kKeychain:
      return "keychain";
    case Mode::kFile:
      return "file";
  }
  return "auto";
}

Result<Mode> ParseMode(std::string_view text) {
  for (const Mode mode : {Mode::kAuto, Mode::kKeychain, Mode::kFile}) {
    if (text == ModeName(mode)) return mode;
  }
  return Fail(Errorf("unknown store {} (want auto, keychain or file)", text::Quote(text)));
}

}  // namespace stw::credentials
