// The C library's Unicode character tables, whatever the process's own
// locale is (private to the text module).
#pragma once

#include <clocale>

namespace stw::text {

// The C.UTF-8 locale, or a null locale when the system lacks it.
locale_t Utf8Locale();

}  // namespace stw::text
