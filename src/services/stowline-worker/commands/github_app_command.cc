#include "services/stowline-worker/commands/github_app_command.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/cli/lines.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/login_env.h"
#include "services/stowline-worker/githubapp/creator.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::commands {
namespace {

constexpr const char* kHelp =
    "github-app create [--org ORG] [--name NAME] [--force] [--no-browser]\n\nRegister the backup GitHub App (read-only: repository contents and\nmetadata) from its committed manifest and save its credentials to\ngithub-app.json. Run 'github-app create --help' for the flags.";

struct CreateFlags {
  std::string org;
  std::string name;
  bool force = false;
  bool noBrowser = false;
};

Status createApp(const Context& ctx, const Streams& streams, const Args& args) {
  CreateFlags flags;
  auto set = NewFlagSet(
      streams, "github-app create", "[flags]",
      "Register the backup GitHub App from githubapp/manifest.json: a local page sends the manifest\nto GitHub, you confirm there, and the app's credentials are saved to github-app.json.");
  set->String("org", &flags.org, "",
              "create the app in this `organization` instead of your account");
  set->String("name", &flags.name, "",
              "the app's `name`, unique on GitHub (default: stowline-<random>)");
  set->Bool("force", &flags.force, false,
            "create another app although github-app.json exists, and replace the file");
  set->Bool("no-browser", &flags.noBrowser, false,
            "do not open a browser; only print the local address");
  STW_TRY(Parse(*set, args));

  STW_ASSIGN_OR_RETURN(LoginEnv env, openLoginEnv());
  const std::string file = env.dir + "/" + std::string(githubapp::kFileName);
  if (auto registered = githubapp::Load(env.dir); registered && !flags.force) {
    return Fail(Errorf(
        "a GitHub App is already registered ({}, {}) in {}; pass --force to create another one and replace the file",
        registered->Slug, registered->HTMLURL, file));
  } else if (!registered && !flags.force && !Is(registered.error(), ErrNotExist)) {
    return Fail(registered.error());
  }
  std::string name = flags.name;
  if (name.empty()) {
    STW_ASSIGN_OR_RETURN(const std::string random, crypto::RandomBytes(3));
    name = "stowline-" + crypto::HexEncode(random);
  }
  browser::Opener opener = PageOpener();
  if (flags.noBrowser || !env.cfg.Display) {
    cli::Say(
        streams.err, cli::Tag::kInfo,
        "The next page must be opened in a browser on this machine (the address is on 127.0.0.1); over SSH, forward its port first.");
    opener = nullptr;
  }
  auto [bounded, cancel] = WithTimeout(ctx, settings::kConfirmationTime);
  githubapp::Creator creator;
  creator.ServerURL = env.cfg.ServerURL;
  creator.APIURL = env.cfg.APIURL;
  creator.Org = flags.org;
  creator.Name = name;
  creator.Dir = env.dir;
  creator.Open = opener;
  creator.Out = &streams.err;
  STW_ASSIGN_OR_RETURN(const githubapp::App app, creator.Create(bounded));

  cli::Say(streams.err, cli::Tag::kSuccess,
           "Created the GitHub App {} ({}); its credentials are in {} (mode 0600).", app.Name,
           app.HTMLURL, file);
  fmt::print(
      streams.err,
      "Next steps:\n"
      "  1. Enable Device Flow, which a manifest cannot set: open {},\n"
      "     check \"Enable Device Flow\" under \"Identifying and authorizing users\" and save.\n"
      "  2. Install the app on every account to back up and choose its repositories:\n"
      "     {}\n"
      "     (installing on a user account or organization you can access is enough;\n"
      "     GitHub may then show a local page that does not load, which you can close).\n"
      "  3. Log in: make login-github (or {} login github).\n",
      app.SettingsURL(env.cfg.ServerURL), app.InstallURL(env.cfg.ServerURL), cli::kProgramName);
  return Ok();
}

}  // namespace

Status GitHubAppCommand(const Context& ctx, const Streams& streams, const Args& args) {
  STW_ASSIGN_OR_RETURN(const Chosen chosen,
                       Subcommand(streams, "github-app", kHelp, args, {"create"}));
  return createApp(ctx, streams, chosen.rest);
}

}  // namespace stw::commands
