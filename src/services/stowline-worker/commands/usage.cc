#include "services/stowline-worker/commands/usage.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/commands/auth_command.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/github_app_command.h"
#include "services/stowline-worker/commands/link_command.h"
#include "services/stowline-worker/commands/login_command.h"
#include "services/stowline-worker/commands/logout_command.h"
#include "services/stowline-worker/commands/restore_command.h"
#include "services/stowline-worker/commands/run_command.h"
#include "services/stowline-worker/commands/verify_command.h"
#include "services/stowline-worker/commands/version.h"

namespace stw::commands {

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"run", "Back up every repository (the default when no command is given).", RunCommand,
       Failures::kLogged},
      {"verify",
       "Check every stored archive: read it back, compare its SHA-256 with the state and restore it in a temporary directory.",
       VerifyCommand, Failures::kPlainLine},
      {"restore",
       "Restore archived repositories from the sink into a directory: 'restore --to DIR [owner/name ...]'.",
       RestoreCommand, Failures::kPlainLine},
      {"login",
       "Log in and store the login: 'login github' (GitHub App device flow, or --from-gh) or 'login openrouter'.",
       LoginCommand, Failures::kPlainLine},
      {"logout",
       "Remove a stored login: 'logout github [--profile P]', 'logout openrouter' or 'logout all'.",
       LogoutCommand, Failures::kPlainLine},
      {"auth",
       "'auth status' lists the stored logins and the link, never their secrets; 'auth token openrouter' prints the OpenRouter key.",
       AuthCommand, Failures::kPlainLine},
      {"link",
       "Link this machine to your account on a control plane (the backup API): 'link [--control-plane URL] [--name NAME]'.",
       LinkCommand, Failures::kPlainLine},
      {"unlink", "Remove the stored link to a control plane: 'unlink [--control-plane URL]'.",
       UnlinkCommand, Failures::kPlainLine},
      {"github-app",
       "'github-app create [--org ORG]' registers the backup GitHub App from its manifest.",
       GitHubAppCommand, Failures::kPlainLine},
      {"version", "Print the version.", VersionCommand, Failures::kPlainLine},
  };
  return kCommands;
}

void Usage(std::ostream& out) {
  fmt::print(out, "Usage: {} [command] [flags]\n\nCommands:\n", cli::kProgramName);
  for (const auto& command : Commands())
    fmt::print(out, "  {:<11} {}\n", command.name, command.summary);
  fmt::print(
      out,
      "  {:<11} {}\n"
      "\n"
      "Every command explains its own flags with --help, for example '{} login github --help'.\n"
      "\n"
      "Flags of run:\n",
      "help", "Show this help.", cli::kProgramName);
  RunFlags discarded;
  RunFlagSet(nullptr, out, discarded)->PrintDefaults(out);
  out << "\n"
         "Configuration comes from the environment and the repository root's .env; see src/services/stowline-worker/README.md.\n";
}

}  // namespace stw::commands
