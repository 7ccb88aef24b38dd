#include "services/stowline-worker/commands/auth_command.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <ctime>

#include "platform/errors/os_error.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/links.h"
#include "services/stowline-worker/commands/login_env.h"
#include "services/stowline-worker/githubapp/app.h"

namespace stw::commands {
namespace {

constexpr const char* kHelp =
    "auth status [--check] | auth token openrouter\n\n'auth status' lists the stored logins (login, kind, store, expiry; never a\nsecret) and how runs are coordinated (self-hosted, linked or local only).\n'auth token openrouter' prints only the OpenRouter key, for scripts.";

// t in local time with format (strftime).
std::string localTime(credentials::TimePoint t, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char out[64];
  const size_t n = std::strftime(out, sizeof out, format, &local);
  return std::string(out, n);
}

// Rows as columns: each cell but the last padded to its column's widest
// cell and two blanks; every line begins with two blanks.
void printTable(std::ostream& w, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  for (const auto& row : rows) {
    std::string line = "  ";
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    w << line << '\n';
  }
}

void printStatus(std::ostream& w, const LoginEnv& env, const std::vector<credentials::Info>& logins,
                 const credentials::Info* source) {
  fmt::print(w, "Stored logins ({}):\n", env.store.Path());
  if (logins.empty()) {
    w << "  none\n";
  } else {
    std::vector<std::vector<std::string>> rows = {{"LOGIN", "ACCOUNT", "KIND", "STORE", "EXPIRES"}};
    for (const auto& login : logins) {
      rows.push_back({login.Key, login.Login.empty() ? "-" : login.Login, login.Kind,
                      std::string(credentials::BackendName(login.Store)), expiry(login)});
    }
    printTable(w, rows);
  }
  const auto set = [](bool is) { return is ? "set" : "not set"; };
  fmt::print(
      w,
      "GitHub tokens in the environment: GITHUB_TOKEN_PERSONAL {}, GITHUB_TOKEN_PRIVATE {} ({}).\n",
      set(env.cfg.PersonalTokenSet), set(env.cfg.PrivateTokenSet),
      source ? "not used while github:source is stored" : "used for listing and cloning");
  auto app = githubapp::Load(env.dir);
  if (app) {
    fmt::print(w, "GitHub App: {} ({}), client id {}, in {}.\n", app->Name, app->HTMLURL,
               app->ClientID, env.dir + "/" + std::string(githubapp::kFileName));
  } else if (Is(app.error(), ErrNotExist)) {
    fmt::print(w, "GitHub App: none registered ('{} github-app create' or make github-app).\n",
               cli::kProgramName);
  } else {
    fmt::print(w, "GitHub App: {}\n", app.error().Message());
  }
  const bool installations =
      env.cfg.Discovery == "auto" && source && source->Kind == credentials::kKindGitHubApp;
  fmt::print(w, "Repository discovery: {} (GITHUB_DISCOVERY={}).\n",
             installations
                 ? "the installations of the GitHub App"
                 : "ORG_ACCOUNT, PROJECT_ACCOUNT and the private repositories of the token",
             env.cfg.Discovery);
  printLinkStatus(w, env.cfg, logins);
}

Status status(const Streams& streams, const Args& args) {
  bool check = false;
  auto set = NewFlagSet(
      streams, "auth status", "[--check]",
      "List the stored logins, the GitHub environment tokens, the GitHub App registration and\nhow runs are coordinated (self-hosted, linked to a control plane, or local only).\nSecrets are never printed.");
  set->Bool(
      "check", &check, false,
      "print nothing; exit 0 when a GitHub login or GitHub token is configured for the backup, 1 otherwise");
  STW_TRY(Parse(*set, args));
  STW_ASSIGN_OR_RETURN(LoginEnv env, openLoginEnv());
  STW_ASSIGN_OR_RETURN(const std::vector<credentials::Info> logins, env.store.List());
  const auto found = std::find_if(logins.begin(), logins.end(), [](const credentials::Info& i) {
    return i.Key == credentials::GitHubKey("source");
  });
  const credentials::Info* source = found == logins.end() ? nullptr : &*found;
  if (!check) {
    printStatus(streams.out, env, logins, source);
    return Ok();
  }
  if (!source && !env.cfg.PersonalTokenSet && !env.cfg.PrivateTokenSet)
    return Fail(cli::ExitStatusError(1));
  return Ok();
}

Status token(const Context& ctx, const Streams& streams, const Args& args) {
  if (args.size() != 1 || args.front() != "openrouter")
    return Fail(Errorf("{}: auth token supports only: openrouter", cli::ErrUsage));
  STW_ASSIGN_OR_RETURN(LoginEnv env, openLoginEnv());
  auto stored = env.store.Get(ctx, credentials::kOpenRouterKey);
  if (!stored && Is(stored.error(), credentials::ErrNothingStored))
    return Fail(
        Errorf("no OpenRouter login is stored: run '{} login openrouter'", cli::kProgramName));
  if (!stored) return Fail(stored.error());
  // The one place a stored secret is printed, on the operator's request.
  streams.out << stored->AccessToken << '\n';
  return Ok();
}

}  // namespace

std::string expiry(const credentials::Credential& credential, credentials::TimePoint now) {
  if (credential.RefreshExpiresAt) {
    const std::string date = localTime(*credential.RefreshExpiresAt, "%Y-%m-%d");
    return *credential.RefreshExpiresAt > now ? "renewed automatically until " + date
                                              : "expired on " + date;
  }
  if (!credential.ExpiresAt) return "never";
  return localTime(*credential.ExpiresAt, "%Y-%m-%d %H:%M %Z");
}

Status AuthCommand(const Context& ctx, const Streams& streams, const Args& args) {
  STW_ASSIGN_OR_RETURN(const Chosen chosen,
                       Subcommand(streams, "auth", kHelp, args, {"status", "token"}));
  if (chosen.word == "status") return status(streams, chosen.rest);
  return token(ctx, streams, chosen.rest);
}

}  // namespace stw::commands
