// The few answers of an S3 store that are read are small XML documents of
// plain elements; the text of the first element of a name is all that is
// needed of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stw::s3 {

// The text of the first element <name>...</name> in document, with the five
// predefined entities and numeric references decoded; nothing when absent.
std::optional<std::string> ElementText(std::string_view document, std::string_view name);

// Text with &, <, >, " and ' escaped for an XML element.
std::string EscapeText(std::string_view text);

}  // namespace stw::s3
