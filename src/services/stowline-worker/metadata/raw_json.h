// GitHub's items kept as the exact text it served: a page is split into
// its items and an item's few members that place it are read, without
// building a document of every item (most of a reading's cost otherwise).
// Text that is not JSON (nested at most 256 deep) is refused; a string may
// hold what is not Unicode, as GitHub may serve it (the escape of half a
// surrogate pair, bytes that are not UTF-8), and is kept as it came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stw::metadata::rawjson {

// The elements of an array, each its exact text; nullopt when text is not
// an array (surrounding white space aside).
std::optional<std::vector<std::string_view>> Elements(std::string_view text);

// A member's name as written between its quotes (escapes left as they
// are) and its value's exact text.
using Member = std::pair<std::string_view, std::string_view>;

// The members of an object in their order; nullopt when text is not an
// object.
std::optional<std::vector<Member>> Members(std::string_view text);

// A string value's content, with U+FFFD for what is not Unicode; nullopt
// when value is not a string.
std::optional<std::string> String(std::string_view value);

// Whether text is one JSON value (surrounding white space aside), its
// strings read as above.
bool Valid(std::string_view text);

// An integer value; nullopt when value is not an integer.
std::optional<int64_t> Integer(std::string_view value);

}  // namespace stw::metadata::rawjson
