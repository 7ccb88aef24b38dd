// Sizes in settings: a whole number of bytes with an optional "KiB", "MiB"
// or "GiB" suffix ("1GiB", "512 MiB", "1048576").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::settings {

// The bytes text names; anything else, or more than an int64_t holds, is an
// error that quotes the text.
Result<int64_t> ParseSize(std::string_view text);

// bytes for a person: "900 bytes", "1.5 MiB", "4.0 GiB".
std::string FormatSize(int64_t bytes);

}  // namespace stw::settings
