#include "services/stowline-worker/settings/format.h"

#include "platform/text/quote.h"
#include "platform/text/strings.h"

namespace stw::settings {

Result<Format> ParseFormat(std::string_view text) {
  const std::string format = text::ToLowerUnicode(text::TrimSpace(text));
  if (format == kBundle || format == kTarball) return format;
  return Fail(Errorf("unknown archive format {} (want {} or {})", text::Quote(text),
                     text::Quote(kBundle), text::Quote(kTarball)));
}

}  // namespace stw::settings
