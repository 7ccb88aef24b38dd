/*
 * Rewords JSON parser failures for readers, by locating the offending character or by cutting off
 * a tag.
 */
#include "platform/text/json_errors.h"

#include <fmt/format.h>

#include "platform/text/quote.h"

namespace stw::text {

std::string JSONSyntaxError(std::string_view input, size_t byte) {
  if (byte == 0 || byte > input.size()) return "unexpected end of JSON input";
  // Decoding starts at the offending byte; if that is inside a multi-byte character, U+FFFD is
  // shown.
  const DecodedRune r = DecodeRune(input.substr(byte - 1));
  return fmt::format("invalid character {} at byte {} of the JSON input",
                     QuoteRune(r.valid() ? r.rune : 0xFFFD), byte);
}

std::string WithoutJSONTag(std::string_view message) {
  if (message.starts_with("[json.exception.")) {
    // A tag without its closing "] " leaves the message whole.
    if (const size_t end = message.find("] "); end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
  }
  return std::string(message);
}

}  // namespace stw::text
