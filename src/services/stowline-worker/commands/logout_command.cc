/*
 * Removes stored logins by key. LogoutCommand first turns the chosen word into a list of keys,
 * then deletes them one by one and collects failures instead of stopping, and returns them joined
 * at the end. 'logout all' adds the keys of linked control planes and finally calls
 * removeAppRegistration.
 */
#include "services/stowline-worker/commands/logout_command.h"

#include <filesystem>
#include <system_error>

#include "platform/errors/os_error.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/cli/lines.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/links.h"
#include "services/stowline-worker/commands/login_env.h"
#include "services/stowline-worker/githubapp/app.h"

namespace stw::commands {
namespace {

constexpr const char* kHelp =
    "logout github [--profile source|destination] | logout openrouter | logout all\n\nRemove stored logins; 'logout all' also removes the links to control planes\nand the GitHub App registration (github-app.json).";

// Removes github-app.json, also when it no longer loads.
Status removeAppRegistration(std::ostream& w, const LoginEnv& env) {
  auto app = githubapp::Load(env.dir);
  // Only a missing file ends here. Any other load error, such as damaged content, continues to the
  // removal, which needs nothing but the path.
  if (!app && Is(app.error(), ErrNotExist)) {
    cli::Say(w, cli::Tag::kInfo, "No GitHub App registration was stored.");
    return Ok();
  }
  const std::filesystem::path file = std::filesystem::path(env.dir) / githubapp::kFileName;
  std::error_code ec;
  // remove answers false both when it fails and when there was no file; only the first sets ec. A
  // file that vanished since the load therefore counts as removed.
  if (!std::filesystem::remove(file, ec) && ec) {
    return Fail(Errorf("remove {}: {}", file.string(), ec.message()));
  }
  cli::Say(w, cli::Tag::kSuccess, "Removed the GitHub App registration {}.", file.string());
  // The slug is known only when the registration could be loaded. Removing the file changes
  // nothing on GitHub, so the person is pointed to the app's settings.
  if (app && !app->Slug.empty()) {
    cli::Say(
        w, cli::Tag::kInfo,
        "The app {} still exists on GitHub; delete it in its settings if you no longer need it: {}",
        app->Slug, app->SettingsURL(env.cfg.ServerURL));
  }
  return Ok();
}

}  // namespace

Status LogoutCommand(const Context& ctx, const Streams& streams, const Args& args) {
  STW_ASSIGN_OR_RETURN(const Chosen chosen,
                       Subcommand(streams, "logout", kHelp, args, {"github", "openrouter", "all"}));
  // Each branch parses its own flags before the environment is opened, so a wrong flag is reported
  // without touching the store.
  std::vector<std::string> keys;
  if (chosen.word == "github") {
    std::string profile;
    auto set = NewFlagSet(streams, "logout github", "[--profile source|destination]",
                          "Remove a stored GitHub login.");
    set->String("profile", &profile, "source", "the login to remove: `source` or destination");
    STW_TRY(Parse(*set, chosen.rest));
    if (profile != "source" && profile != "destination")
      return Fail(Errorf("{}: --profile must be source or destination", cli::ErrUsage));
    keys = {credentials::GitHubKey(profile)};
  } else if (chosen.word == "openrouter") {
    STW_TRY(
        Parse(*NewFlagSet(streams, "logout openrouter", "", "Remove the stored OpenRouter key."),
              chosen.rest));
    keys = {std::string(credentials::kOpenRouterKey)};
  } else {
    STW_TRY(Parse(
        *NewFlagSet(
            streams, "logout all", "",
            "Remove every stored login, the links to control planes and the GitHub App registration."),
        chosen.rest));
    keys = {credentials::GitHubKey("source"), credentials::GitHubKey("destination"),
            std::string(credentials::kOpenRouterKey)};
  }
  STW_ASSIGN_OR_RETURN(LoginEnv env, openLoginEnv());
  if (chosen.word == "all") {
    // The linked addresses are read before the first deletion. If they cannot be read, the command
    // ends with every login still in place, rather than removing some and leaving the agent tokens
    // behind unnoticed.
    STW_ASSIGN_OR_RETURN(const auto links, storedLinks(env.store));
    for (const auto& address : links) keys.push_back(credentials::AgentKey(address));
  }

  std::ostream& w = streams.err;
  std::vector<Error> failures;
  for (const auto& key : keys) {
    // Both answers are looked at separately: a key can be reported as removed and still add an
    // error, and "No login was stored" appears only when nothing was removed and nothing failed.
    auto [removed, err] = env.store.Delete(ctx, key);
    if (err) failures.push_back(err);
    if (removed) {
      cli::Say(w, cli::Tag::kSuccess, "Removed the login {}.", key);
    } else if (!err) {
      cli::Say(w, cli::Tag::kInfo, "No login {} was stored.", key);
    }
  }
  // Deleting the local copy does not revoke the token. The slash at the end of the server URL is
  // dropped because the path in the message brings its own.
  if (chosen.word != "openrouter") {
    cli::Say(
        w, cli::Tag::kInfo,
        "A removed GitHub token stays valid until it expires or is revoked: GitHub Apps at {}/settings/apps/authorizations, the GitHub CLI with gh auth logout.",
        text::WithoutTrailingSlash(env.cfg.ServerURL));
  }
  if (chosen.word == "all") {
    if (Status removed = removeAppRegistration(w, env); !removed)
      failures.push_back(removed.error());
  }
  // With no failures there is nothing to join, and the command succeeds.
  if (Error joined = Join(std::move(failures))) return Fail(joined);
  return Ok();
}

}  // namespace stw::commands
