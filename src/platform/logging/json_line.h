// Encoding of log records as JSON text.
#pragma once

#include <string>
#include <string_view>

#include "platform/logging/logging.h"

namespace stw::logging {

// Appends s as a JSON string: quotes, backslashes and control characters
// escaped, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

// Appends ,"key":value.
void AppendAttr(std::string& out, const Attr& attr);

}  // namespace stw::logging
