// Errors of operating-system calls, in the form "open /path: no such file or
// directory", testable for the conditions callers act on.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"

namespace stw {

inline constexpr Sentinel ErrNotExist{"file does not exist"};
inline constexpr Sentinel ErrExist{"file already exists"};
inline constexpr Sentinel ErrPermission{"permission denied"};

struct OSError : ErrorPayload {
  int code = 0;  // errno
  bool Is(const Sentinel& sentinel) const override;
};

// The error of a failed call op on path (path may be empty) with errno code.
Error OSErrorf(std::string_view op, std::string_view path, int code);

// The error of errno code alone, for messages that already name the call and
// the file.
Error ErrnoError(int code);

// The system's text for an errno value, beginning in lower case.
std::string ErrnoText(int code);

}  // namespace stw
