// The JSON fields of a repository and its owner, written once for both
// decoders: the streaming one of listings and the one of single answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/githubapi/githubapi.h"

namespace stw::githubapi {

// One JSON value as a field sees it. Objects and arrays are kOther: no
// field of these takes one, and they are ignored like unknown keys.
struct Scalar {
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kOther };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  std::string text;
};

// Sets the field named key from value; unknown keys and nulls change
// nothing. The problem, in words, when value has the wrong kind.
std::optional<std::string> SetRepositoryField(Repository& repository, std::string_view key,
                                              Scalar& value);
std::optional<std::string> SetOwnerField(Owner& owner, std::string_view key, Scalar& value);

}  // namespace stw::githubapi
