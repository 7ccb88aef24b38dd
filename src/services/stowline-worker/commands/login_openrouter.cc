/*
 * Gets a new OpenRouter key and saves it as a credential. Flags, store mode and writability are
 * settled before openrouter::Login runs, and the key it returns goes straight into the store.
 * Prompts and results go to the error stream.
 */
#include "services/stowline-worker/commands/login_openrouter.h"

#include <chrono>

#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/cli/lines.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/login_env.h"
#include "services/stowline-worker/openrouter/login.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::commands {
Status loginOpenRouter(const Context& ctx, const Streams& streams, const Args& args) {
  bool no_browser = false;
  std::string store;
  auto set = NewFlagSet(
      streams, "login openrouter", "[flags]",
      "Log in to OpenRouter with its PKCE flow and store the new API key.\nWithout a browser on this machine, open the printed address anywhere and paste the code.");
  set->Bool("no-browser", &no_browser, false,
            "print the address and read the code OpenRouter shows from standard input");
  StoreFlag(*set, &store);
  STW_TRY(Parse(*set, args));
  STW_ASSIGN_OR_RETURN(const credentials::Mode mode, StoreMode(store));
  STW_ASSIGN_OR_RETURN(LoginEnv env, openLoginEnv());
  // No key is minted for a store that cannot keep it.
  STW_TRY(env.store.CheckWritable(ctx, mode));

  // The limit covers the person's confirmation only; Save below takes ctx, so a key obtained just
  // before the deadline can still be stored.
  auto [bounded, cancel] = WithTimeout(ctx, settings::kConfirmationTime);
  openrouter::Login login;
  login.BaseURL = env.cfg.OpenRouterURL;
  // A machine without a display is treated as if --no-browser had been given, so the code is then
  // read from the input stream.
  login.Headless = no_browser || !env.cfg.Display;
  // The opener is taken from PageOpener at this moment, so a replacement has to be set before the
  // command runs.
  login.Open = PageOpener();
  login.In = &streams.in;
  login.Out = &streams.err;
  STW_ASSIGN_OR_RETURN(const std::string key, login.Run(bounded));

  credentials::Credential credential;
  credential.Kind = std::string(credentials::kKindOpenRouter);
  credential.AccessToken = key;
  credential.CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The key already exists at OpenRouter here. If saving fails, the command returns the error
  // before any success message.
  STW_ASSIGN_OR_RETURN(const credentials::Saved saved,
                       env.store.Save(ctx, credentials::kOpenRouterKey, credential, mode));
  cli::Say(streams.err, cli::Tag::kSuccess, "Logged in to OpenRouter.");
  reportStore(streams.err, env, credentials::kOpenRouterKey, saved.Store, saved.Fallback);
  cli::Say(streams.err, cli::Tag::kInfo,
           "'{} auth token openrouter' prints the key, for example for OPENROUTER_API_KEY.",
           cli::kProgramName);
  return Ok();
}

}  // namespace stw::commands
