// Text made safe for HTML and XML: the one escaping every page and every
// XML body of the program uses.
#pragma once

#include <string>
#include <string_view>

namespace stw::text {

// s with &, <, >, " and ' written as character references (the quotes as
// numeric ones), safe as element text and as a quoted attribute value.
std::string EscapeHTML(std::string_view s);

// The same with XML's named references for the quotes (&quot;, &apos;).
std::string EscapeXML(std::string_view s);

}  // namespace stw::text
