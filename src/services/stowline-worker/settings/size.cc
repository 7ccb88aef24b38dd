#include "services/stowline-worker/settings/size.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "platform/text/quote.h"
#include "platform/text/strings.h"

namespace stw::settings {
namespace {

constexpr std::array<std::pair<std::string_view, int64_t>, 3> kUnits = {{
    {"GiB", int64_t{1} << 30},
    {"MiB", int64_t{1} << 20},
    {"KiB", int64_t{1} << 10},
}};

}  // namespace

Result<int64_t> ParseSize(std::string_view text) {
  const std::string_view trimmed = text::TrimSpace(text);
  const auto bad = [text] {
    return Fail(Errorf("{} is not a size: a whole number of bytes, optionally with KiB, MiB or GiB",
                       text::Quote(text)));
  };
  std::string_view number = trimmed;
  int64_t unit = 1;
  for (const auto& [suffix, bytes] : kUnits) {
    if (trimmed.ends_with(suffix)) {
      number = text::TrimSpace(trimmed.substr(0, trimmed.size() - suffix.size()));
      unit = bytes;
      break;
    }
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || value < 0)
    return bad();
  if (value > std::numeric_limits<int64_t>::max() / unit) return bad();
  return value * unit;
}

std::string FormatSize(int64_t bytes) {
  for (const auto& [suffix, unit] : kUnits) {
    if (bytes >= unit)
      return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(unit),
                         suffix);
  }
  return fmt::format("{} bytes", bytes);
}

}  // namespace stw::settings
