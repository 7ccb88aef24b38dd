// The one normalisation every control-plane address passes, so the same
// control plane always has the same text.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::controladdress {

// Admits https, or plain http to localhost, 127.0.0.1 and [::1]; lower-cases
// scheme and host, drops default ports and trailing "/" of the path.
Result<std::string> ParseURL(std::string_view text);

}  // namespace stw::controladdress
