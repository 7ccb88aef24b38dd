// Encoding of log records as JSON text.
#pragma once

#include <string>
#include <string_view>

#include "platform/logging/logging.h"

namespace stw::logging {

// Appends ,"key":value.
void AppendAttr(std::string& out, const Attr& attr);

}  // namespace stw::logging
