// The token of the GitHub CLI, read from its own output.
#include "platform/errors/os_error.h"
#include "platform/process/process.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/githubauth/oauth.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::githubauth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDownloadAddress = "https://cli.github.com";
// More than any token; output beyond it is not kept.
constexpr size_t kMaxOutput = size_t{64} * 1024;

void Append(std::string& out, std::string_view data) {
  // Keeps what still fits: with 65,530 bytes held and 10 arriving, the first 6 are added. The
  // inner min keeps the unsigned subtraction from wrapping round.
  out.append(data.substr(0, kMaxOutput - std::min(out.size(), kMaxOutput)));
}

}  // namespace

Result<std::string> GHToken(const Context& ctx, const std::string& program,
                            const std::string& hostname) {
  auto [bounded, cancel] = WithTimeout(ctx, settings::kGhCLITimeout);
  process::Options options;
  options.path = program.empty() ? "gh" : program;
  options.args = {"auth", "token", "--hostname", hostname};
  // gh finds its configuration through variables such as GH_CONFIG_DIR, so it gets this process's
  // environment.
  options.env = process::InheritedEnvironment();
  std::string out, err;
  options.on_stdout = [&out](std::string_view data) { Append(out, data); };
  options.on_stderr = [&err](std::string_view data) { Append(err, data); };
  const process::Outcome outcome = process::Run(bounded, options);
  if (outcome.start_error) {
    // Only a missing program gets the advice to install; another start error is reported with its
    // own message and the login hint.
    if (Is(outcome.start_error, ErrNotExist)) {
      return Fail(
          Errorf("the GitHub CLI (gh) is not installed: install it from {} and run gh auth login",
                 kDownloadAddress));
    }
    return Fail(Errorf("gh auth token: {} (run gh auth login --hostname {} first)",
                       outcome.start_error.Message(), hostname));
  }
  if (outcome.exit_code != 0 || outcome.killed || outcome.term_signal != 0) {
    std::string_view reason = text::TrimSpace(err);
    // reason is a view, so the description needs a named string that outlives it. What gh wrote to
    // stderr comes first; the description, such as "exit status 4", is used when stderr is blank.
    const std::string described = process::Describe(outcome);
    if (reason.empty()) reason = described;
    return Fail(
        Errorf("gh auth token: {} (run gh auth login --hostname {} first)", reason, hostname));
  }
  const std::string_view token = text::TrimSpace(out);
  // A blank inside the trimmed text means a message was printed, not a token: "two words" is
  // refused even though the program exited with 0.
  if (token.empty() || token.find_first_of(" \n\t") != std::string_view::npos) {
    return Fail(
        Errorf("gh auth token printed no token for {} (run gh auth login --hostname {} first)",
               hostname, hostname));
  }
  return std::string(token);
}

}  // namespace stw::githubauth
