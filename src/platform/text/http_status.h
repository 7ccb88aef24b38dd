// Standard HTTP reason phrases.
#pragma once

#include <string_view>

namespace stw::text {

// The reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view StatusText(int code);

}  // namespace stw::text
