/*
 * Runs 'login github' and passes 'login openrouter' on to loginOpenRouter. loginGitHub checks the
 * flags and the store first, then gets a credential from deviceLogin or importGitHubCLI. Both of
 * these ask GitHub who the token belongs to before they answer, so a token that GitHub refuses is
 * not saved. The credential is then stored under the profile's key, and everything a person reads
 * goes to the error stream. Once the login is saved, the remaining steps only report.
 */
#include "services/stowline-worker/commands/login_command.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/errors/os_error.h"
#include "platform/githubapi/githubapi.h"
#include "platform/text/rfc3339.h"
#include "platform/url/url.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/cli/lines.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/link_command.h"
#include "services/stowline-worker/commands/login_env.h"
#include "services/stowline-worker/commands/login_openrouter.h"
#include "services/stowline-worker/githubapp/app.h"
#include "services/stowline-worker/githubauth/oauth.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::commands {
namespace {

constexpr const char* kHelp =
    "login github [--profile source|destination] [--client-id ID] [--from-gh] [--store auto|keychain|file] [--no-browser]\n       login openrouter [--no-browser] [--store auto|keychain|file]\n\nLog in and store the login in the OS keychain (or the credentials file).\nRun 'login github --help' or 'login openrouter --help' for the flags.";

struct GitHubFlags {
  std::string profile;
  std::string clientID;
  bool fromGH = false;
  std::string store;
  bool noBrowser = false;
};

struct User {
  std::string login;
  int64_t id = 0;
};

// The token is part of the client's options, so each token needs its own client. The configured
// API URL applies to the identity check and to the installation list alike.
Result<std::shared_ptr<githubapi::Client>> restClient(const LoginEnv& env,
                                                      const std::string& token) {
  githubapi::Options options;
  options.BaseURL = env.cfg.APIURL;
  options.Token = token;
  return githubapi::Client::New(std::move(options));
}

// Who the token belongs to.
Result<User> githubUser(const Context& ctx, const LoginEnv& env, const std::string& token) {
  auto client = restClient(env, token);
  // A client that cannot be built and a request that fails get the same prefix, so the person sees
  // in both cases that the login stopped at checking the token.
  if (!client) return Fail(Errorf("check the new token: {}", client.error()));
  auto user = (*client)->AuthenticatedUser(ctx);
  if (!user) return Fail(Errorf("check the new token: {}", user.error()));
  return User{user->Login, user->ID};
}

// Where the app's installations are, or where to install it.
void reportInstallations(const Context& ctx, std::ostream& w, const LoginEnv& env,
                         const std::string& token) {
  auto client = restClient(env, token);
  // The login is already saved when this runs, so no failure here is returned: without a client
  // the report is skipped, and a failed listing is only a warning.
  if (!client) return;
  auto installations = (*client)->UserInstallations(ctx);
  if (!installations) {
    cli::Say(w, cli::Tag::kWarn, "Could not list the app's installations: {}",
             installations.error().Message());
    return;
  }
  // Installations on two accounts, octo and acme, are printed as "octo, acme". An empty list goes
  // on to the installation hint below.
  if (!installations->empty()) {
    std::vector<std::string> accounts;
    for (const auto& installation : *installations) accounts.push_back(installation.Account.Login);
    cli::Say(w, cli::Tag::kInfo, "Backups cover the repositories the app may read on: {}.",
             fmt::format("{}", fmt::join(accounts, ", ")));
    return;
  }
  // This wording stays when github-app.json cannot be loaded for whatever reason, for example when
  // the client id came from a flag and no registration exists.
  std::string where = "the app's page on GitHub";
  if (auto app = githubapp::Load(env.dir)) where = app->InstallURL(env.cfg.ServerURL);
  cli::Say(
      w, cli::Tag::kWarn,
      "The app is not installed on any account you can access yet; install it at {} before the next backup.",
      where);
}

// Finds a client id, shows the person a code, waits for the confirmation and builds the
// credential. The id comes from the first place that has one: the flag, the setting, then
// github-app.json. With no flag and the setting present, the file is not read at all. source
// follows the choice so that the message can say where the id came from.
Result<credentials::Credential> deviceLogin(const Context& ctx, std::ostream& w,
                                            const LoginEnv& env, const std::string& client_flag,
                                            bool no_browser) {
  std::string client_id = client_flag, source = "--client-id";
  if (client_id.empty() && !env.cfg.ClientID.empty()) {
    client_id = env.cfg.ClientID;
    source = "GITHUB_APP_CLIENT_ID";
  }
  if (client_id.empty()) {
    auto app = githubapp::Load(env.dir);
    if (app) {
      client_id = app->ClientID;
      // A missing file only means that there is no id here, and the general advice below follows.
      // A registration that exists but fails to load is returned as its own error, because that
      // advice would hide the real cause.
      source = env.dir + "/" + std::string(githubapp::kFileName);
    } else if (!Is(app.error(), ErrNotExist)) {
      return Fail(app.error());
    }
  }
  // This also catches a registration that loads but holds an empty client id.
  if (client_id.empty()) {
    return Fail(Errorf(
        "no GitHub App client id: run 'stowline-worker github-app create' (make github-app) first, set GITHUB_APP_CLIENT_ID, pass --client-id, or import the GitHub CLI's token with --from-gh"));
  }
  githubauth::OAuth oauth;
  oauth.ServerURL = env.cfg.ServerURL;
  // The code is requested before anything is printed, so a refused client id ends the command
  // without telling the person to open a page.
  STW_ASSIGN_OR_RETURN(const githubauth::DeviceCode code, oauth.RequestDeviceCode(ctx, client_id));
  cli::Say(w, cli::Tag::kInfo, "Logging in with the GitHub App client id {} (from {}).", client_id,
           source);
  // The division drops the remainder: 900 seconds show as 15 minutes and 119 as 1. A lifetime
  // under a minute, such as 45 seconds, would give 0 and is raised to 1.
  cli::Say(w, cli::Tag::kInfo, "Open {} and enter the code {} (it expires in {} minutes).",
           code.VerificationURI, code.UserCode, std::max<int64_t>(1, code.ExpiresIn / 60));
  // The address and the code are already on the screen, so a browser that does not open costs only
  // a warning and the wait goes on.
  if (!no_browser && env.cfg.Display) {
    if (Status opened = PageOpener()(code.VerificationURI); !opened) {
      cli::Say(w, cli::Tag::kWarn, "Could not open a browser ({}); open the address yourself.",
               opened.error().Message());
    }
  }
  cli::Say(w, cli::Tag::kInfo, "Waiting for the authorization...");
  // ctx is the bounded context from loginGitHub, so kConfirmationTime covers this wait together
  // with the requests before and after it.
  STW_ASSIGN_OR_RETURN(const githubauth::Token token, oauth.PollToken(ctx, client_id, code));
  STW_ASSIGN_OR_RETURN(const User user, githubUser(ctx, env, token.AccessToken));
  return githubauth::NewCredential(client_id, user.login, std::chrono::system_clock::now(), token);
}

Result<credentials::Credential> importGitHubCLI(const Context& ctx, const LoginEnv& env) {
  // The GitHub CLI is asked by host name, so a server URL of https and github.com becomes plain
  // "github.com". If the URL does not parse or has no host, the configured text is passed as it
  // is.
  std::string host = env.cfg.ServerURL;
  if (auto server = url::Parse(env.cfg.ServerURL); server && !server->host.empty())
    host = server->host;
  STW_ASSIGN_OR_RETURN(const std::string token, githubauth::GHToken(ctx, "gh", host));
  STW_ASSIGN_OR_RETURN(const User user, githubUser(ctx, env, token));
  credentials::Credential credential;
  // The kind records that the token was imported. No expiry is filled in here, since GHToken
  // answers with the token text alone.
  credential.Kind = std::string(credentials::kKindGhCLI);
  credential.AccessToken = token;
  credential.Login = user.login;
  // Fractions of a second are cut off, not rounded: 5.9 seconds past the minute becomes 5.
  credential.CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return credential;
}

Status loginGitHub(const Context& ctx, const Streams& streams, const Args& args) {
  GitHubFlags flags;
  auto set = NewFlagSet(
      streams, "login github", "[flags]",
      "Log in to GitHub through the device flow of the backup GitHub App and store the login;\nits user token is refreshed automatically. --from-gh imports the GitHub CLI's token instead.");
  set->String(
      "profile", &flags.profile, "source",
      "`source` lists and clones the repositories; destination pushes to an https:// BACKUP_REPO_PATH");
  set->String("client-id", &flags.clientID, "",
              "GitHub App client `id` (default: GITHUB_APP_CLIENT_ID, then github-app.json)");
  set->Bool("from-gh", &flags.fromGH, false,
            "import the GitHub CLI's token (gh auth token) instead of the device flow");
  StoreFlag(*set, &flags.store);
  set->Bool("no-browser", &flags.noBrowser, false, "do not open a browser; only print the address");
  STW_TRY(Parse(*set, args));
  // The profile becomes part of the store key. 'logout github' and 'logout all' know just these
  // two profiles, so a login under another name could not be removed by them.
  if (flags.profile != "source" && flags.profile != "destination")
    return Fail(Errorf("{}: --profile must be source or destination", cli::ErrUsage));
  STW_ASSIGN_OR_RETURN(const credentials::Mode mode, StoreMode(flags.store));
  STW_ASSIGN_OR_RETURN(LoginEnv env, openLoginEnv());
  // No authorization is asked for a store that cannot keep the login.
  STW_TRY(env.store.CheckWritable(ctx, mode));

  // The time limit applies to getting the login and to listing installations. Save below takes ctx
  // instead, so a confirmation given at the last moment can still be stored.
  auto [bounded, cancel] = WithTimeout(ctx, settings::kConfirmationTime);
  std::ostream& w = streams.err;
  // The client id and browser flags matter to the device flow only; with --from-gh they have no
  // effect.
  STW_ASSIGN_OR_RETURN(const credentials::Credential credential,
                       flags.fromGH
                           ? importGitHubCLI(bounded, env)
                           : deviceLogin(bounded, w, env, flags.clientID, flags.noBrowser));
  const std::string key = credentials::GitHubKey(flags.profile);
  STW_ASSIGN_OR_RETURN(const credentials::Saved saved, env.store.Save(ctx, key, credential, mode));
  cli::Say(w, cli::Tag::kSuccess, "Logged in to GitHub as {} ({}, {}).", credential.Login, key,
           kindName(credential.Kind));
  // The refresh expiry is looked at first because a token that can be refreshed may also have a
  // nearer expiry of its own, which would mislead here. The first ten characters of an RFC 3339
  // time are the date.
  if (credential.RefreshExpiresAt) {
    cli::Say(w, cli::Tag::kInfo,
             "The token is refreshed automatically until {}; log in again before then.",
             text::FormatRFC3339(*credential.RefreshExpiresAt, text::Zone::kLocal).substr(0, 10));
  } else if (credential.ExpiresAt) {
    cli::Say(w, cli::Tag::kInfo, "The token expires at {} and cannot be refreshed.",
             text::FormatRFC3339(*credential.ExpiresAt, text::Zone::kLocal));
  }
  reportStore(w, env, key, saved.Store, saved.Fallback);
  // The token is tested as well as the kind, because a token imported from the GitHub CLI may
  // itself be an app token. Other imported tokens get neither the push warning nor the
  // installation report.
  if (credential.Kind == credentials::kKindGitHubApp ||
      githubauth::IsAppToken(credential.AccessToken)) {
    if (flags.profile == "destination") {
      cli::Say(
          w, cli::Tag::kWarn,
          "A GitHub App token can only push where the app may write; the backup app is read-only. For pushes use --from-gh or an app with Contents read and write on the destination.");
    } else {
      reportInstallations(bounded, w, env, credential.AccessToken);
    }
  }
  return Ok();
}

}  // namespace

// A kind without a label is returned unchanged, so a credential of a kind not listed here can
// still be reported.
std::string kindName(std::string_view kind) {
  if (kind == credentials::kKindAgent) return "agent token";
  if (kind == credentials::kKindGhCLI) return "GitHub CLI token";
  if (kind == credentials::kKindGitHubApp) return "GitHub App user token";
  if (kind == credentials::kKindOpenRouter) return "OpenRouter key";
  if (kind == credentials::kKindGitHubOAuth) return "OAuth app token";
  return std::string(kind);
}

Status LoginCommand(const Context& ctx, const Streams& streams, const Args& args) {
  STW_ASSIGN_OR_RETURN(const Chosen chosen,
                       Subcommand(streams, "login", kHelp, args, {"github", "openrouter"}));
  // Subcommand was given two words, so whatever is not "github" is taken as "openrouter". A third
  // word in that list needs its own branch here.
  if (chosen.word == "github") return loginGitHub(ctx, streams, chosen.rest);
  return loginOpenRouter(ctx, streams, chosen.rest);
}

}  // namespace stw::commands
