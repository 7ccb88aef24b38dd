/*
 * Gives the login commands their shared steps. A command declares --store with StoreFlag, turns
 * the parsed text into a mode with StoreMode, opens settings and store with openLoginEnv, and
 * calls reportStore after saving.
 */
#include "services/stowline-worker/commands/login_env.h"

#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/cli/lines.h"
#include "services/stowline-worker/commands/command.h"
#include "services/stowline-worker/commands/startup.h"

namespace stw::commands {

Result<LoginEnv> openLoginEnv() {
  // The environment files are loaded first so that LoadAuth and Dir can see the values they set.
  if (auto loaded = LoadEnv(); !loaded) return Fail(loaded.error());
  STW_ASSIGN_OR_RETURN(config::Auth cfg, config::LoadAuth());
  STW_ASSIGN_OR_RETURN(std::string dir, config::Dir());
  credentials::Store store = credentials::Store::Open(dir);
  return LoginEnv{std::move(cfg), std::move(dir), std::move(store)};
}

void StoreFlag(flags::FlagSet& set, std::string* value) {
  set.String(
      "store", value, std::string(credentials::ModeName(credentials::Mode::kAuto)),
      "where the login goes: `auto` (the OS keychain, or the credentials file when there is none), keychain or file");
}

Result<credentials::Mode> StoreMode(std::string_view value) {
  auto mode = credentials::ParseMode(value);
  if (!mode) return Fail(Errorf("{}: --store: {}", cli::ErrUsage, mode.error().Message()));
  return mode;
}

browser::Opener& PageOpener() {
  // The static lives as long as the process, and callers get a reference, so an opener assigned
  // through it is used by later logins too.
  static browser::Opener opener = browser::Open;
  return opener;
}

void reportStore(std::ostream& w, const LoginEnv& env, std::string_view key,
                 credentials::Backend backend, const Error& fallback) {
  // The warning does not depend on the backend: a fallback to the file prints both the reason and
  // the place.
  if (fallback)
    cli::Say(w, cli::Tag::kWarn, "The OS keychain could not be used ({}).", fallback.Message());
  if (backend == credentials::Backend::kFile) {
    cli::Say(w, cli::Tag::kInfo, "Stored in {} (mode 0600).", env.store.Path());
  } else {
    cli::Say(w, cli::Tag::kInfo,
             "Stored in the OS keychain (service {}, account {}), indexed in {}.",
             credentials::kService, key, env.store.Path());
  }
}

}  // namespace stw::commands
