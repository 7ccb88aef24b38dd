#include "services/stowline-worker/settings/transport.h"

#include "platform/text/quote.h"
#include "platform/text/strings.h"

namespace stw::settings {

Result<std::string> ParseTransport(std::string_view text) {
  const std::string mode = text::ToLowerUnicode(text::TrimSpace(text));
  if (mode.empty() || mode == kTransportAuto) return std::string(kTransportAuto);
  if (mode == kTransportHTTPS || mode == kTransportSSH) return mode;
  return Fail(Errorf("unknown git transport {} (want auto, https or ssh)", text::Quote(text)));
}

}  // namespace stw::settings
