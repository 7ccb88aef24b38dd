// JSON text that holds what is not Unicode, as other servers may send it:
// the escape of half a surrogate pair ("\ud83d" alone, a text cut inside an
// emoji), which the JSON grammar allows, and bytes that are not UTF-8,
// which it does not. Kept as they came; made valid only to be shown.
#pragma once

#include <string>
#include <string_view>

namespace stw::text {

// json with every escape of a surrogate that is not half of a pair written
// \ufffd, and every byte that is not UTF-8 written as U+FFFD, so that a
// strict parser takes it and shows replacement characters where the text
// was not Unicode. Everything else stays as it is, the structure included.
std::string ReplaceInvalidUnicodeInJSON(std::string_view json);

}  // namespace stw::text
