#include "services/stowline-worker/commands/github_access.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "platform/url/url.h"
#include "services/stowline-worker/credentials/store.h"
#include "services/stowline-worker/githubapp/app.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::commands {
namespace {

constexpr std::string_view kSourceKey = "github:source";
constexpr std::string_view kDestinationKey = "github:destination";

// The stored login under key, or nothing.
Result<std::optional<credentials::Info>> LookupLogin(const credentials::Store& store,
                                                     std::string_view key) {
  auto info = store.Lookup(key);
  if (info) return std::optional<credentials::Info>(std::move(*info));
  if (Is(info.error(), credentials::ErrNothingStored)) return std::optional<credentials::Info>();
  return Fail(info.error());
}

// The account permissions the settings need of a GitHub App login's App,
// named at start when the App was not granted them (one registered before
// they were asked for, or one GitHub offers no read-only form of).
void WarnMissingPermissions(const config::Config& configuration, const std::string& dir,
                            const logging::Logger& log) {
  struct Need {
    bool on;
    std::string_view setting, permission, access, without;
  };
  const auto app = githubapp::Load(dir);
  const std::map<std::string, std::string> granted =
      app ? app->Permissions : std::map<std::string, std::string>{};
  for (
      const Need& need :
      {Need{configuration.Starred, "BACKUP_STARRED", "starring", "read",
            "GitHub refuses the listing of starred repositories"},
       Need{
           configuration.Gists, "BACKUP_GISTS", "gists", "write",
           "GitHub leaves the secret gists out (it offers this permission only with write access, so the backup App does not ask for it)"}}) {
    if (!need.on || granted.contains(std::string(need.permission))) continue;
    std::vector<logging::Attr> attrs = {{"setting", std::string(need.setting)},
                                        {"permission", std::string(need.permission)},
                                        {"access", std::string(need.access)},
                                        {"without", std::string(need.without)}};
    if (app) attrs.emplace_back("app_settings", app->SettingsURL(configuration.ServerURL));
    log.Log(nullptr, logging::Level::kWarn,
            fmt::format("{} needs the GitHub App's account permission \"{}\" ({}), which the App "
                        "was not granted; add it in the App's settings and accept it",
                        need.setting, need.permission, need.access),
            attrs);
  }
}

}  // namespace

Result<GitHubAccess> GitHubAccess::New(config::Config& configuration, const logging::Logger& log) {
  GitHubAccess access;
  auto dir = config::Dir();
  if (!dir) {
    log.Warn("No configuration directory, so no stored GitHub login; using the environment tokens",
             {{"error", dir.error()}});
  } else {
    auto store = std::make_shared<credentials::Store>(credentials::Store::Open(*dir));
    githubauth::OAuth oauth;
    oauth.ServerURL = configuration.ServerURL;
    // GitHub insists on the client secret for some refreshes; the registered
    // app's file holds it.
    const auto client_secret = [app_dir = *dir](const std::string& client_id) {
      auto app = githubapp::Load(app_dir);
      return app && app->ClientID == client_id ? app->ClientSecret : std::string();
    };
    STW_ASSIGN_OR_RETURN(access.stored, LookupLogin(*store, kSourceKey));
    const auto provider = [&](std::string_view key,
                              std::shared_ptr<const config::TokenProvider> fallback) {
      auto tokens = std::make_shared<githubauth::StoredTokens>();
      tokens->Store = store;
      tokens->Key = std::string(key);
      tokens->OAuth = oauth;
      tokens->Fallback = std::move(fallback);
      tokens->Margin = settings::kTokenRefreshMargin;
      tokens->ClientSecret = client_secret;
      tokens->Log = log;
      return tokens;
    };
    access.source = provider(kSourceKey, configuration.Tokens);
    configuration.Tokens = access.source;
    STW_ASSIGN_OR_RETURN(const auto destination_login, LookupLogin(*store, kDestinationKey));
    if (destination_login) access.destination = provider(kDestinationKey, nullptr);

    if (access.stored) {
      access.installations =
          configuration.Discovery == "auto" && access.stored->Kind == credentials::kKindGitHubApp;
      std::vector<logging::Attr> attrs = {
          {"login", access.stored->Login},
          {"kind", access.stored->Kind},
          {"store", credentials::BackendName(access.stored->Store)},
          {"discovery", access.installations ? "installations" : "accounts"}};
      if (!configuration.PersonalToken.empty() || !configuration.PrivateToken.empty())
        attrs.emplace_back("environment_tokens", "not used");
      log.Log(nullptr, logging::Level::kInfo, "Using the stored GitHub login", attrs);
      if (access.stored->Kind == credentials::kKindGitHubApp)
        WarnMissingPermissions(configuration, *dir, log);
      if (access.installations &&
          (!configuration.Organizations.empty() || !configuration.Users.empty())) {
        log.Info(
            "ORG_ACCOUNT and PROJECT_ACCOUNT are not listed: the backup covers the repositories granted to the GitHub App (set GITHUB_DISCOVERY=accounts to list them instead)");
      }
    }
  }
  if (!access.installations && access.Accounts(configuration).empty()) {
    return Fail(Errorf(
        "nothing to back up: log in with `stowline-worker login github` (GitHub App) or set ORG_ACCOUNT, PROJECT_ACCOUNT or GITHUB_TOKEN_PRIVATE"));
  }
  return access;
}

std::vector<config::Account> GitHubAccess::Accounts(const config::Config& configuration) const {
  std::vector<config::Account> accounts = configuration.Accounts();
  // The stored login's own private repositories are listed too.
  const bool has_private = std::any_of(accounts.begin(), accounts.end(),
                                       [](const auto& a) { return a.Kind == config::kPrivate; });
  if (stored && !has_private) accounts.push_back({std::string(config::kPrivate), ""});
  return accounts;
}

std::vector<discovery::Source> Sources(const config::Config& configuration,
                                       const std::vector<config::Account>& accounts) {
  std::vector<discovery::Source> sources;
  const auto tokens = configuration.Tokens;
  for (const auto& account : accounts) {
    discovery::TokenFunc token = [tokens, account](const Context& ctx) {
      return tokens->Token(ctx, account);
    };
    const std::string login = url::PathEscape(account.Login);
    if (account.Kind == config::kOrganization) {
      sources.push_back(
          {account.String(), "/orgs/" + login + "/repos", {{"type", {"all"}}}, token, false});
    } else if (account.Kind == config::kUser) {
      sources.push_back(
          {account.String(), "/users/" + login + "/repos", {{"type", {"owner"}}}, token, false});
    } else {
      // Those the token's owner owns: without affiliation GitHub adds the
      // private repositories of every organization it belongs to and of
      // those it collaborates on.
      sources.push_back({account.String(),
                         "/user/repos",
                         {{"visibility", {"private"}}, {"affiliation", {"owner"}}},
                         token,
                         true});
    }
  }
  return sources;
}

namespace {

// The token of the account it belongs to, for the lists GitHub answers for
// whoever asks: the stored login's, or GITHUB_TOKEN_PERSONAL. what says
// what needs it when there is none.
discovery::TokenFunc OwnerToken(const config::Config& configuration, std::string what) {
  return [tokens = configuration.Tokens,
          what = std::move(what)](const Context& ctx) -> Result<std::string> {
    STW_ASSIGN_OR_RETURN(std::string got, tokens->Token(ctx, {std::string(config::kUser), ""}));
    if (got.empty()) {
      return Fail(Errorf(
          "{}: set GITHUB_TOKEN_PERSONAL or log in with stowline-worker login github", what));
    }
    return got;
  };
}

// What the token owner starred and its gists, as the settings ask.
std::vector<discovery::Source> OwnerSources(const config::Config& configuration) {
  std::vector<discovery::Source> sources;
  if (configuration.Starred) {
    sources.push_back(
        {"repositories the token owner starred",
         "/user/starred",
         {},
         OwnerToken(configuration, "BACKUP_STARRED=true lists what a token's owner starred"),
         false,
         true,
         false});
  }
  if (configuration.Gists) {
    const auto token = OwnerToken(configuration, "BACKUP_GISTS lists the gists of a token's owner");
    sources.push_back({"gists of the token owner", "/gists", {}, token, false, false, true});
    if (configuration.StarredGists) {
      sources.push_back(
          {"gists the token owner starred", "/gists/starred", {}, token, false, true, true});
    }
  }
  return sources;
}

}  // namespace

discovery::Lister GitHubAccess::Lister(const config::Config& configuration,
                                       const logging::Logger& log) const {
  discovery::Lister lister;
  lister.BaseURL = configuration.APIURL;
  lister.Log = log;
  if (installations) {
    lister.Installations = [source = source](const Context& ctx) {
      return source->StoredToken(ctx);
    };
  } else {
    lister.Sources = Sources(configuration, Accounts(configuration));
  }
  for (auto& owner_source : OwnerSources(configuration))
    lister.Sources.push_back(std::move(owner_source));
  return lister;
}

std::vector<std::string> GitHubAccess::LookupTokens(const Context& ctx,
                                                    const config::Config& configuration) const {
  std::vector<std::string> tokens;
  const auto add = [&tokens](Result<std::string> token) {
    if (token && !token->empty()) tokens.push_back(std::move(*token));
  };
  if (destination) add(destination->StoredToken(ctx));
  if (installations) add(source->StoredToken(ctx));
  for (const auto& account : Accounts(configuration))
    add(configuration.Tokens->Token(ctx, account));
  return tokens;
}

Result<gitexec::Runner> GitHubAccess::SinkRunner(const Context& ctx,
                                                 const config::Config& configuration,
                                                 bool read_only, const logging::Logger& log,
                                                 gitexec::Runner runner) const {
  if (!destination || configuration.Sink != settings::SinkKind::kGit || read_only) return runner;
  auto address = url::Parse(configuration.RepoPath);
  if (!address || address->host.empty() ||
      (address->scheme != "https" && address->scheme != "http")) {
    log.Info(
        "The stored destination login only confirms that the destination is private: BACKUP_REPO_PATH is not an https:// URL, so git pushes with your SSH or local configuration");
    return runner;
  }
  if (address->scheme == "http" && !IsLoopback(address->Hostname())) {
    return Fail(
        Errorf("BACKUP_REPO_PATH {} uses plain http; the destination login is only sent over https",
               url::RedactText(configuration.RepoPath)));
  }
  auto token = destination->StoredToken(ctx);
  if (!token) return Fail(Errorf("the destination login: {}", token.error()));
  runner.Config.push_back(gitexec::BasicAuthHeader(configuration.RepoPath, *token));
  runner.Secrets.push_back(*token);
  return runner;
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace stw::commands
