// Runs the built program as a user would, capturing its output and status.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace stw::e2e {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs the worker binary with args and extra environment entries
// ("NAME=value"; a later entry wins over an earlier one of the same name),
// from the directory dir (the current one when empty).
// on_start, when given, learns the worker's process id; on_err, when given,
// sees the standard error written so far each time more arrives (on the
// reading thread), so that a test can act once the worker has said
// something.
Outcome RunWorker(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const std::string& dir = "", std::function<void(int pid)> on_start = nullptr,
                  std::function<void(const std::string& err)> on_err = nullptr);

// The same, with the worker started by the program wrapper names (its first
// entry) with the rest of wrapper as its first arguments.
Outcome RunWorkerUnder(const std::vector<std::string>& wrapper,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {});

}  // namespace stw::e2e
