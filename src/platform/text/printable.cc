/*
 * Filters the text character by character, then trims, then shortens. Trimming comes after
 * filtering so that blanks laid bare by a removed character go as well.
 */
#include "platform/text/printable.h"

#include "platform/text/quote.h"
#include "platform/text/strings.h"

namespace stw::text {
namespace {

constexpr std::string_view kEllipsis = "\u2026";  // three bytes

bool Removed(char32_t rune) {
  return rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F) || rune == 0xFFFD;
}

}  // namespace

std::string Printable(std::string_view text, size_t max) {
  std::string kept;
  kept.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    const size_t width = d.valid() ? static_cast<size_t>(d.width) : 1;
    if (d.valid() && !Removed(d.rune)) kept.append(text.substr(0, width));
    text.remove_prefix(width);
  }
  const std::string_view trimmed = TrimSpace(kept);
  if (trimmed.size() <= max) return std::string(trimmed);
  // A mark with no text before it is not worth returning. With max = 6, "abécde" has its cut at 3,
  // inside "é", moves back to 2 and gives "ab…".
  if (max <= kEllipsis.size()) return "";
  // The last character boundary at or before max - 3 bytes.
  size_t cut = max - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
  if (cut == 0) return "";
  return std::string(trimmed.substr(0, cut)) + std::string(kEllipsis);
}

}  // namespace stw::text
