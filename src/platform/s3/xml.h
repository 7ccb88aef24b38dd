// The few answers of an S3 store that are read are small XML documents of
// plain elements; the text of the first element of a name is all that is
// needed of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stw::s3 {

// The text of the first element <name>...</name> in document, with the five
// predefined entities and numeric references decoded; nothing when absent.
std::optional<std::string> ElementText(std::string_view document, std::string_view name);

// The text of every element <name>...</name> in document, in order.
std::vector<std::string> ElementTexts(std::string_view document, std::string_view name);

// What is written into one is escaped by text::EscapeXML.

}  // namespace stw::s3
