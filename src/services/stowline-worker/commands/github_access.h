// How a run reaches GitHub: the token provider, the lister of the configured
// accounts, the tokens that may read the destination, and the runner of the
// git destination sink.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gitexec/gitexec.h"
#include "platform/logging/logging.h"
#include "services/stowline-worker/config/config.h"
#include "services/stowline-worker/credentials/credential.h"
#include "services/stowline-worker/discovery/discovery.h"
#include "services/stowline-worker/githubauth/stored_tokens.h"

namespace stw::commands {

class GitHubAccess {
 public:
  // A stored "github:source" login takes precedence over the environment
  // tokens (which stay its fallback): configuration.Tokens becomes the
  // provider over it. A stored GitHub App login lists the App's
  // installations unless GITHUB_DISCOVERY=accounts. Refuses a run that has
  // nothing to back up.
  static Result<GitHubAccess> New(config::Config& configuration, const logging::Logger& log);

  std::vector<config::Account> Accounts(const config::Config& configuration) const;
  discovery::Lister Lister(const config::Config& configuration, const logging::Logger& log) const;
  // Tokens that may read the destination repository, in order, non-empty.
  std::vector<std::string> LookupTokens(const Context& ctx,
                                        const config::Config& configuration) const;
  // The runner of the git destination sink.
  Result<gitexec::Runner> SinkRunner(const Context& ctx, const config::Config& configuration,
                                     bool read_only, const logging::Logger& log,
                                     gitexec::Runner runner) const;

  std::shared_ptr<githubauth::StoredTokens> source;       // null: no configuration directory
  std::optional<credentials::Info> stored;                // the stored source login
  std::shared_ptr<githubauth::StoredTokens> destination;  // null: no destination login
  bool installations = false;
};

// One listing source per account.
std::vector<discovery::Source> Sources(const config::Config& configuration,
                                       const std::vector<config::Account>& accounts);

// "localhost", or an IP address in 127.0.0.0/8 or ::1.
bool IsLoopback(std::string_view host);

}  // namespace stw::commands
