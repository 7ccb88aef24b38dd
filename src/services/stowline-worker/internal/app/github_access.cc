/*
 * Turns the configured accounts into what the rest of the program needs to reach GitHub. Sources
 * gives each account a listing path and a function that fetches its token when called, and Lister
 * wraps those sources with the API address and the log. LookupTokens instead collects the tokens
 * themselves, at the time of the call. IsLoopback stands apart and judges a host by its text
 * alone, without resolving names.
 */
#include "services/stowline-worker/internal/app/github_access.h"

#include <arpa/inet.h>

#include "platform/url/url.h"

namespace stw::app {

Result<GitHubAccess> GitHubAccess::New(config::Config& configuration, const logging::Logger& log) {
  GitHubAccess access;
  // The configuration directory holds the stored logins; without one the
  // environment tokens are all there is.
  if (auto dir = config::Dir(); !dir) {
    log.Warn("No configuration directory, so no stored GitHub login; using the environment tokens",
             {{"error", dir.error()}});
  }
  if (!access.installations && access.Accounts(configuration).empty()) {
    return Fail(Errorf(
        "nothing to back up: log in with `stowline-worker login github` (GitHub App) or set ORG_ACCOUNT, PROJECT_ACCOUNT or GITHUB_TOKEN_PRIVATE"));
  }
  return access;
}

std::vector<config::Account> GitHubAccess::Accounts(const config::Config& configuration) const {
  return configuration.Accounts();
}

std::vector<discovery::Source> Sources(const config::Config& configuration,
                                       const std::vector<config::Account>& accounts) {
  std::vector<discovery::Source> sources;
  const auto tokens = configuration.Tokens;
  for (const auto& account : accounts) {
    // The closure holds its own copies of the provider handle and the account, so it does not
    // refer back to the loop variable or the configuration. The token is asked for on each call,
    // so a provider that refreshes its login can answer with a newer one.
    discovery::TokenFunc token = [tokens, account](const Context& ctx) {
      return tokens->Token(ctx, account);
    };
    // Escaped because the login becomes one path segment; a slash in it would otherwise change
    // which endpoint is called.
    const std::string login = url::PathEscape(account.Login);
    if (account.Kind == config::kOrganization) {
      sources.push_back(
          {account.String(), "/orgs/" + login + "/repos", {{"type", {"all"}}}, token, false});
    } else if (account.Kind == config::kUser) {
      sources.push_back(
          {account.String(), "/users/" + login + "/repos", {{"type", {"owner"}}}, token, false});
    } else {
      // This path names no user: the token decides whose repositories are listed.
      sources.push_back({account.String(), "/user/repos", {{"type", {"private"}}}, token, true});
    }
  }
  return sources;
}

discovery::Lister GitHubAccess::Lister(const config::Config& configuration,
                                       const logging::Logger& log) const {
  discovery::Lister lister;
  lister.BaseURL = configuration.APIURL;
  lister.Log = log;
  lister.Sources = Sources(configuration, Accounts(configuration));
  return lister;
}

std::vector<std::string> GitHubAccess::LookupTokens(const Context& ctx,
                                                    const config::Config& configuration) const {
  std::vector<std::string> tokens;
  for (const auto& account : Accounts(configuration)) {
    // An account whose token fails or is empty is left out without a message. The result can
    // therefore be shorter than the account list, or empty, and positions in the two do not match.
    if (auto token = configuration.Tokens->Token(ctx, account); token && !token->empty())
      tokens.push_back(*token);
  }
  return tokens;
}

Result<gitexec::Runner> GitHubAccess::SinkRunner(const Context& /*ctx*/,
                                                 const config::Config& /*configuration*/,
                                                 bool /*read_only*/, const logging::Logger& /*log*/,
                                                 gitexec::Runner runner) const {
  // Only a stored destination login changes the runner, and none is stored.
  return runner;
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Only ::1 qualifies. A bracketed "[::1]" does not parse and yields false, so the caller must
  // strip the brackets.
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace stw::app
