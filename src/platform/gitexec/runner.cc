#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "platform/gitexec/capture.h"
#include "platform/gitexec/gitexec.h"
#include "platform/gitexec/redact.h"
#include "platform/process/process.h"
#include "platform/text/duration.h"

namespace stw::gitexec {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultTimeout = 10min;
constexpr int64_t kDefaultMaxStdout = int64_t{16} * 1024 * 1024;
constexpr int64_t kDefaultMaxStderr = int64_t{64} * 1024;

// Inherited variables that could point git at another repository, other
// configuration or another identity.
const std::set<std::string, std::less<>>& RemovedNames() {
  static const std::set<std::string, std::less<>> kNames = {"GIT_DIR",
                                                            "GIT_WORK_TREE",
                                                            "GIT_IMPLICIT_WORK_TREE",
                                                            "GIT_COMMON_DIR",
                                                            "GIT_INDEX_FILE",
                                                            "GIT_OBJECT_DIRECTORY",
                                                            "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                            "GIT_PREFIX",
                                                            "GIT_SHALLOW_FILE",
                                                            "GIT_GRAFT_FILE",
                                                            "GIT_NO_REPLACE_OBJECTS",
                                                            "GIT_REPLACE_REF_BASE",
                                                            "GIT_CONFIG",
                                                            "GIT_CONFIG_PARAMETERS",
                                                            "GIT_CONFIG_COUNT",
                                                            "GIT_AUTHOR_NAME",
                                                            "GIT_AUTHOR_EMAIL",
                                                            "GIT_AUTHOR_DATE",
                                                            "GIT_COMMITTER_NAME",
                                                            "GIT_COMMITTER_EMAIL",
                                                            "GIT_COMMITTER_DATE"};
  return kNames;
}

// git keeps sending an extra header to wherever a redirect points, so a run
// that carries a credential never follows one.
bool CarriesAnyCredential(const Runner& runner) {
  return std::any_of(runner.Config.begin(), runner.Config.end(), CarriesCredential);
}

std::vector<ConfigParameter> ChildConfig(const Runner& runner) {
  std::vector<ConfigParameter> config = runner.Config;
  if (CarriesAnyCredential(runner)) config.push_back({"http.followRedirects", "false"});
  return config;
}

const RE2& RedirectPattern() {
  static const RE2 re(R"(returned error: 3[0-9]{2}\b)");
  return re;
}

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool IsSSHSetting(std::string_view name) { return name == "GIT_SSH_COMMAND" || name == "GIT_SSH"; }

// The child's environment. git reads the first of duplicate entries, so only
// the last occurrence of each name is kept: later entries win.
std::vector<std::string> ChildEnvironment(const Runner& runner) {
  std::vector<std::string> env;
  bool has_ssh = false;
  for (auto& entry : process::InheritedEnvironment()) {
    const std::string_view name = NameOf(entry);
    has_ssh = has_ssh || IsSSHSetting(name);
    if (!RemovedNames().contains(name)) env.push_back(std::move(entry));
  }
  for (const char* fixed : {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS_REQUIRE=never",
                            "GCM_INTERACTIVE=never", "LC_ALL=C"}) {
    env.emplace_back(fixed);
  }
  for (const auto& entry : runner.Env) has_ssh = has_ssh || IsSSHSetting(NameOf(entry));
  if (!has_ssh) env.emplace_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  const std::vector<ConfigParameter> config = ChildConfig(runner);
  if (!config.empty()) {
    env.push_back(fmt::format("GIT_CONFIG_COUNT={}", config.size()));
    for (size_t i = 0; i < config.size(); ++i) {
      env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, config[i].Key));
      env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, config[i].Value));
    }
  }
  env.insert(env.end(), runner.Env.begin(), runner.Env.end());
  return process::LastEntryWins(env);
}

}  // namespace

Outcome Runner::Run(const Context& ctx, const std::string& dir,
                    const std::vector<std::string>& args) const {
  const auto timeout = Timeout > 0ns ? Timeout : kDefaultTimeout;
  auto [child_ctx, cancel] =
      WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(timeout));
  HeadBuffer out(static_cast<size_t>(MaxStdout > 0 ? MaxStdout : kDefaultMaxStdout));
  TailBuffer err(static_cast<size_t>(MaxStderr > 0 ? MaxStderr : kDefaultMaxStderr));

  process::Options options;
  options.path = Path.empty() ? "git" : Path;
  options.args = args;
  options.env = ChildEnvironment(*this);
  options.dir = dir;
  options.on_stdout = [&out](std::string_view s) { out.Write(s); };
  options.on_stderr = [&err](std::string_view s) { err.Write(s); };
  const auto start = std::chrono::steady_clock::now();
  const process::Outcome child = process::Run(child_ctx, options);

  const Redactor redactor(*this);
  Result result;
  result.Duration = std::chrono::steady_clock::now() - start;
  result.ExitCode = child.exit_code;
  result.Stderr = redactor.Redact(err.Tail());
  const uint64_t dropped = out.Dropped();
  const size_t kept = out.Kept();
  result.Stdout = out.Take();

  stw::Error cause;
  bool timed_out = false;
  if (child.start_error || child.exit_code != 0) {
    if (stw::Error ended = ctx.Err()) {
      cause = ended;
    } else if (child_ctx.Err()) {
      cause = ErrDeadlineExceeded;
      timed_out = true;
    } else {
      std::vector<stw::Error> causes;
      if (child.start_error) causes.push_back(child.start_error);
      cause = stw::Error::New(redactor.Redact(process::Describe(child)), std::move(causes));
    }
  } else if (dropped > 0) {
    cause = Errorf("{} ({} bytes kept, {} dropped)", ErrStdoutOverflow, kept, dropped);
  }
  if (!cause) return {std::move(result), stw::Error()};

  auto payload = std::make_shared<Error>();
  for (const auto& arg : args) payload->Args.push_back(redactor.Redact(arg));
  payload->Dir = dir;
  payload->ExitCode = result.ExitCode;
  payload->Stderr = result.Stderr;
  payload->TimedOut = timed_out;
  payload->Timeout = timeout;
  payload->Err = cause;

  std::string message = "git";
  for (const auto& arg : payload->Args) message += " " + arg;
  message += ": ";
  message += timed_out ? fmt::format("timed out after {} (process group killed)",
                                     text::FormatDuration(timeout))
                       : cause.Message();
  if (const std::string lines = LastLines(result.Stderr, 3); !lines.empty()) {
    message += ": " + lines;
  }
  if (CarriesAnyCredential(*this) && RE2::PartialMatch(result.Stderr, RedirectPattern())) {
    message += " (the server redirected elsewhere; a token is never sent after a redirect)";
  }
  return {std::move(result),
          stw::Error::WithPayload(std::move(payload), std::move(message), {cause})};
}

Outcome Runner::RunWithRetry(const Context& ctx, const RetryPolicy& policy, const std::string& dir,
                             const std::vector<std::string>& args) const {
  Result last;
  const Status status = Retry(ctx, policy, [&](const Context& attempt_ctx) -> Status {
    auto [result, err] = Run(attempt_ctx, dir, args);
    last = std::move(result);
    if (err) return Fail(err);
    return Ok();
  });
  return {std::move(last), ErrorOf(status)};
}

Status Runner::Exec(const Context& ctx, const std::string& dir,
                    const std::vector<std::string>& args) const {
  if (stw::Error err = Run(ctx, dir, args).second) return Fail(std::move(err));
  return Ok();
}

Status Runner::ExecWithRetry(const Context& ctx, const RetryPolicy& policy, const std::string& dir,
                             const std::vector<std::string>& args) const {
  if (stw::Error err = RunWithRetry(ctx, policy, dir, args).second) return Fail(std::move(err));
  return Ok();
}

}  // namespace stw::gitexec
