/*
 * Divides by 1024 until the value drops below it, so FormatSize(1536) gives "1.5 KiB"; INT64_MAX
 * ends at the last letter, index 5.
 */
#include "platform/text/size.h"

#include <fmt/format.h>

namespace stw::text {

std::string FormatSize(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t m = bytes / kUnit; m >= kUnit; m /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(bytes) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

}  // namespace stw::text
