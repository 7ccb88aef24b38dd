// What the commands and the engines behind them share with the person at
// the terminal: the program's name, usage errors, and the errors through
// which a command asks for an exit status.
#pragma once

#include <string_view>

#include "platform/errors/errors.h"

namespace stw::cli {

inline constexpr std::string_view kProgramName = "stowline-worker";

// Every error about wrong command-line use wraps this one.
inline constexpr Sentinel ErrUsage{"usage"};

// Demands an exit status without any further output.
struct ExitStatus : ErrorPayload {
  int code = 0;
};
Error ExitStatusError(int code);

// The exit status err ends the program with: 0 for none, 2 for wrong use,
// the code an ExitStatus asks for, else 1.
int ExitCode(const Error& err);

}  // namespace stw::cli
