// Sizes for people: below 1024 as "N B", else "1.5 KiB", "2.0 MiB", ...
#pragma once

#include <cstdint>
#include <string>

namespace stw::text {

std::string FormatSize(int64_t bytes);

}  // namespace stw::text
