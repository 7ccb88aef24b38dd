// The patterns BACKUP_EXCLUDE takes: owner/name with "*" (any run of
// characters) and "?" (one character) as wildcards, neither crossing "/",
// matched without regard to letter case.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"

namespace stw::settings {

// No error when pattern can match an owner/name: one "/", and only the
// characters of owner and repository names besides the wildcards.
Status CheckPattern(std::string_view pattern);

bool MatchPattern(std::string_view pattern, std::string_view name);

}  // namespace stw::settings
