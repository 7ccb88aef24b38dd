// Plain words for what went wrong in a JSON text, in place of the JSON
// library's internal tags ("[json.exception.parse_error.101] ...").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace stw::text {

// The syntax error whose offending byte is number byte (counted from 1) of
// input: "unexpected end of JSON input" past its end, else "invalid
// character 'x' at byte 12 of the JSON input".
std::string JSONSyntaxError(std::string_view input, size_t byte);

// A library message without its leading "[json.exception.<kind>.<id>] ".
std::string WithoutJSONTag(std::string_view message);

}  // namespace stw::text
