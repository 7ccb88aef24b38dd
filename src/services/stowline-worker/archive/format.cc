#include "services/stowline-worker/archive/format.h"

#include "platform/text/quote.h"
#include "platform/text/strings.h"

namespace stw::archive {

std::string_view Extension(std::string_view format) {
  return format == kTarball ? "tar.gz" : "bundle";
}

Result<Format> ParseFormat(std::string_view text) {
  const std::string format = text::ToLowerUnicode(text::TrimSpace(text));
  if (format == kBundle || format == kTarball) return format;
  return Fail(Errorf("unknown archive format {} (want {} or {})", text::Quote(text),
                     text::Quote(kBundle), text::Quote(kTarball)));
}

}  // namespace stw::archive
