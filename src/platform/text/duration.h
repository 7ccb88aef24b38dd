// Durations in the compact hours-minutes-seconds form used in messages
// ("20m0s", "1h0m0s", "500ms", "1.5s") and its parser ("144h", "1h30m").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::text {

std::string FormatDuration(std::chrono::nanoseconds d);

// Parses one or more decimal numbers, each with an optional fraction and a
// unit (ns, us or µs, ms, s, m, h), with an optional leading sign.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace stw::text
