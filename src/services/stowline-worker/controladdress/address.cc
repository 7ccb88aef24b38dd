#include "services/stowline-worker/controladdress/address.h"

#include "platform/text/strings.h"
#include "platform/url/service_address.h"

namespace stw::controladdress {

Result<std::string> ParseURL(std::string_view text) {
  if (text::TrimSpace(text).empty()) return Fail(Errorf("no control plane address"));
  return url::NormalizeServiceAddress(text, "the control plane address", true);
}

}  // namespace stw::controladdress
