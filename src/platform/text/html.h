// Text made safe for HTML: the one escaping every page of the program uses.
#pragma once

#include <string>
#include <string_view>

namespace stw::text {

// s with &, <, >, " and ' written as character references, safe as element
// text and as a quoted attribute value.
std::string EscapeHTML(std::string_view s);

}  // namespace stw::text
