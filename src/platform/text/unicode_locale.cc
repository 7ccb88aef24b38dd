/*
 * Creates the locale on first use; later calls share that handle.
 */
#include "platform/text/unicode_locale.h"

namespace stw::text {

locale_t Utf8Locale() {
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return kLocale;
}

}  // namespace stw::text
