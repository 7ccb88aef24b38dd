// The pieces every command shares: its streams, its table entry, and the
// errors through which it asks for an exit status.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace stw::app {

inline constexpr std::string_view kProgramName = "stowline-worker";

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

using Args = std::vector<std::string>;

// How a command's failure is shown: to a person as a plain line, or as a
// structured log record (the commands that timers run).
enum class Failures { kPlainLine, kLogged };

struct Command {
  std::string name;
  std::string summary;
  std::function<Status(const Context&, const Streams&, const Args&)> run;
  Failures failures = Failures::kPlainLine;
};

// Every error about wrong command-line use wraps this one.
inline constexpr Sentinel ErrUsage{"usage"};

// Demands an exit status without any further output.
struct ExitStatus : ErrorPayload {
  int code = 0;
};
Error ExitStatusError(int code);

}  // namespace stw::app
