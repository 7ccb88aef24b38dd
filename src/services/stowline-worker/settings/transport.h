// How repositories are cloned: "auto", "https" or "ssh".
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::settings {

inline constexpr std::string_view kTransportAuto = "auto";
inline constexpr std::string_view kTransportHTTPS = "https";
inline constexpr std::string_view kTransportSSH = "ssh";

// Trimmed and lower-cased; empty means "auto".
Result<std::string> ParseTransport(std::string_view text);

}  // namespace stw::settings
