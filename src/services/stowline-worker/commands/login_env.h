// What the commands that manage logins and links share: the environment
// they open first and the report of where a login was saved.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/browser/browser.h"
#include "platform/errors/errors.h"
#include "platform/flags/flags.h"
#include "services/stowline-worker/config/config.h"
#include "services/stowline-worker/credentials/store.h"

namespace stw::commands {

struct LoginEnv {
  config::Auth cfg;
  std::string dir;  // the configuration directory
  credentials::Store store;
};

// Loads the environment files and the Auth settings, and opens the
// credential store over the configuration directory.
Result<LoginEnv> openLoginEnv();

// Reports where a login was saved: backend and fallback as Save or Update
// answered them.
// The --store flag every login command takes, into value.
void StoreFlag(flags::FlagSet& set, std::string* value);
// The store mode of a --store value; a bad one is a usage error.
Result<credentials::Mode> StoreMode(std::string_view value);

// What opens the pages a person confirms in (the browser); tests replace it.
browser::Opener& PageOpener();

void reportStore(std::ostream& w, const LoginEnv& env, std::string_view key,
                 credentials::Backend backend, const Error& fallback);

}  // namespace stw::commands
