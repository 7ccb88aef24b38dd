/*
 * Starts the worker, directly or through a wrapper program, waits for it to end and gathers its
 * output and exit into one Outcome. The public functions only assemble the command line;
 * environment, callbacks and status are handled in one shared helper.
 */
#include "tests/e2e/binary_runner.h"

#include <string_view>

#include "platform/process/process.h"

namespace stw::e2e {

namespace {

Outcome Run(std::string path, std::vector<std::string> args, const std::vector<std::string>& env,
            const std::string& dir, std::function<void(int pid)> on_start,
            const std::function<void(const std::string& err)>& on_err) {
  process::Options options;
  options.path = std::move(path);
  options.args = std::move(args);
  options.dir = dir;
  options.on_start = std::move(on_start);
  std::vector<std::string> all = process::InheritedEnvironment();
  // No stored login of the person running the tests reaches the worker; a
  // test that wants one names its own configuration directory.
  all.emplace_back("XDG_CONFIG_HOME=/nonexistent/stw-e2e-config");
  // Appended last so that a test's own XDG_CONFIG_HOME beats the entry above, which itself beats
  // an inherited one.
  all.insert(all.end(), env.begin(), env.end());
  options.env = process::LastEntryWins(all);
  Outcome outcome;
  options.on_stdout = [&outcome](std::string_view s) { outcome.out += s; };
  options.on_stderr = [&outcome, &on_err](std::string_view s) {
    outcome.err += s;
    // Hands over all text so far, not just the new piece, so a message split across two reads is
    // still found.
    if (on_err) on_err(outcome.err);
  };
  const process::Outcome child = process::Run(Background(), options);
  // A child killed by SIGKILL (9) gives 137.
  outcome.status = child.term_signal != 0 ? 128 + child.term_signal : child.exit_code;
  return outcome;
}

}  // namespace

Outcome RunWorker(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& dir, std::function<void(int pid)> on_start,
                  std::function<void(const std::string& err)> on_err) {
  return Run(STW_WORKER_BINARY, args, env, dir, std::move(on_start), on_err);
}

Outcome RunWorkerUnder(const std::vector<std::string>& wrapper,
                       const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // wrapper must not be empty: {"strace", "-f"} with args {"run"} starts strace with -f, the
  // worker's path and run.
  std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
  all.emplace_back(STW_WORKER_BINARY);
  all.insert(all.end(), args.begin(), args.end());
  return Run(wrapper.front(), std::move(all), env, "", nullptr, nullptr);
}

}  // namespace stw::e2e
