// The token provider over one stored GitHub login: loads it once, refreshes
// it before it expires, writes the refreshed login back, and recovers when
// another process refreshed it first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/logging/logging.h"
#include "services/stowline-worker/config/config.h"
#include "services/stowline-worker/credentials/store.h"
#include "services/stowline-worker/githubauth/oauth.h"

namespace stw::githubauth {

class StoredTokens : public config::TokenProvider {
 public:
  std::shared_ptr<credentials::Store> Store;
  std::string Key;  // "github:source" or "github:destination"
  githubauth::OAuth OAuth;
  // Asked when no login is stored under Key; null: an empty token.
  std::shared_ptr<const config::TokenProvider> Fallback;
  // How long before its expiry an access token is refreshed.
  std::chrono::nanoseconds Margin{0};
  // The client secret of a client id, for GitHub's that insist on one; may
  // be null, and may answer an empty text.
  std::function<std::string(const std::string& client_id)> ClientSecret;
  std::optional<logging::Logger> Log;  // absent: the process-wide logger
  std::function<TimePoint()> Now;      // absent: the system clock

  // The stored login's token, refreshed when needed; with no stored login,
  // the fallback's token for the account.
  Result<std::string> Token(const Context& ctx, const config::Account& account) const override;
  // The stored login's token, refreshed when needed; an error when no login
  // is stored.
  Result<std::string> StoredToken(const Context& ctx) const;

 private:
  // The current token, or nothing when no login is stored.
  Result<std::optional<std::string>> current(const Context& ctx) const;
  Result<credentials::Credential> refresh(const Context& ctx,
                                          const credentials::Credential& login) const;
  bool expiring(const credentials::Credential& login) const;
  TimePoint now() const;

  // Serialises the first load and every refresh, so that concurrent callers
  // share one result.
  mutable std::mutex mu_;
  mutable bool loaded_ = false;
  mutable stw::Error load_error_;
  mutable std::optional<credentials::Credential> current_;
};

}  // namespace stw::githubauth
