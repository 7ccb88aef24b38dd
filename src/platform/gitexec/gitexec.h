// Every git invocation: an environment the operator's shell cannot steer, a
// time-out, capped output, secrets removed from everything that can reach a
// log or an error, and transient failures told from permanent ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace stw::gitexec {

inline constexpr Sentinel ErrStdoutOverflow{"stdout exceeded the capture limit"};

// One git configuration setting, handed to the child through the
// environment, never on its command line.
struct ConfigParameter {
  std::string Key;
  std::string Value;
  bool operator==(const ConfigParameter&) const = default;
};

// What one run produced; returned on success and beside an error alike.
struct Result {
  std::string Stdout;  // the first MaxStdout bytes, not redacted
  std::string Stderr;  // the last MaxStderr bytes, redacted
  int ExitCode = -1;   // -1 when the child never started or reported none
  std::chrono::nanoseconds Duration{0};
};

// The typed error of a failed run; it unwraps to Err.
struct Error : ErrorPayload {
  std::vector<std::string> Args;  // redacted
  std::string Dir;
  int ExitCode = -1;
  std::string Stderr;
  bool TimedOut = false;
  std::chrono::nanoseconds Timeout{0};
  stw::Error Err;
};

struct RetryPolicy {
  int Attempts = 0;                         // all attempts; 0 or less: 4
  std::chrono::nanoseconds BaseDelay{0};    // 0 or less: 2 s
  std::chrono::nanoseconds MaxDelay{0};     // 0 or less: 30 s
  std::shared_ptr<const stw::Clock> Clock;  // the back-off's waits; null: the machine's
};

using Outcome = std::pair<Result, stw::Error>;

// A plain value: copies share nothing, so a caller may append to a copy's
// lists without touching the original.
struct Runner {
  std::string Path;  // empty: "git" on the PATH
  std::vector<ConfigParameter> Config;
  std::vector<std::string> Env;         // NAME=value, added after everything else
  std::chrono::nanoseconds Timeout{0};  // 0 or less: 10 minutes
  int64_t MaxStdout = 0;                // 0 or less: 16 MiB
  int64_t MaxStderr = 0;                // 0 or less: 64 KiB
  std::vector<std::string> Secrets;

  // Runs git with args in dir (empty: the current directory). A returned
  // error always carries a gitexec::Error.
  Outcome Run(const Context& ctx, const std::string& dir,
              const std::vector<std::string>& args) const;
  Outcome RunWithRetry(const Context& ctx, const RetryPolicy& policy, const std::string& dir,
                       const std::vector<std::string>& args) const;
  // Run and RunWithRetry for callers that read nothing but whether the run
  // worked.
  Status Exec(const Context& ctx, const std::string& dir,
              const std::vector<std::string>& args) const;
  Status ExecWithRetry(const Context& ctx, const RetryPolicy& policy, const std::string& dir,
                       const std::vector<std::string>& args) const;
};

// Calls fn until it succeeds, fails for good, or the attempts are used up,
// waiting a jittered, doubling back-off between attempts.
Status Retry(const Context& ctx, const RetryPolicy& policy,
             const std::function<Status(const Context&)>& fn);

// The wait after failed attempt number attempt (from 1): the base delay
// doubled attempt-1 times, capped, then drawn uniformly from its upper half.
std::chrono::nanoseconds Backoff(const RetryPolicy& policy, int attempt);

// Whether a failed run may succeed when repeated: a git failure with an exit
// code above 0 whose standard error reads as a passing network problem.
bool IsTransient(const stw::Error& err);
bool TransientStderr(std::string_view stderr_text);

// Whether a failed run's remote refused it: authentication, access, or an
// HTTP 4xx answer (a missing repository among them).
bool RemoteRefused(const stw::Error& err);

// Whether a failed run's remote answered that the repository does not
// exist: git's "repository '...' not found" after an HTTP 404, or a
// server's "Repository not found" over ssh.
bool RemoteNotFound(const stw::Error& err);

// The last n non-blank lines of text, trimmed, joined with "; "; git's
// generic advice after a failed remote is left out.
std::string LastLines(std::string_view text, size_t n);

// The extra header that authenticates https requests under address with a
// GitHub token.
ConfigParameter BasicAuthHeader(std::string_view address, std::string_view token);

}  // namespace stw::gitexec
