// The one normalisation an address of a service this program calls passes:
// https, or plain http to this machine only, so that nothing it sends
// crosses a network in the clear.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::url {

// Admits https, or plain http to localhost, 127.0.0.1 and [::1]; lower-cases
// scheme and host, drops default ports and trailing "/" of the path. what
// names the address in messages ("the control plane address"); echo shows
// the text in them, which an address that holds a secret must not.
Result<std::string> NormalizeServiceAddress(std::string_view text, std::string_view what,
                                            bool echo);

}  // namespace stw::url
