// The pieces every command shares: its streams and its table entry.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace stw::commands {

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

}  // namespace stw::commands
