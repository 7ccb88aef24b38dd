/*
 * Serves access tokens from a login cached in memory, reading the store on first use and asking
 * GitHub for a new one once the login comes within its margin. Token and StoredToken both go
 * through current, which holds the mutex across load and refresh, and they differ in what they do
 * when no login exists. The cache is replaced only after refresh succeeds. A login another process
 * saves later is noticed only when GitHub rejects the cached refresh token, which makes refresh
 * read the store again.
 */
#include "services/stowline-worker/githubauth/stored_tokens.h"

#include <fmt/format.h>

#include <thread>

#include "platform/text/rfc3339.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::githubauth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDestinationKey = "github:destination";

std::string Date(TimePoint t) {
  return text::FormatRFC3339(t, text::Zone::kUTC).substr(0, 10);  // year-month-day
}

}  // namespace

TimePoint StoredTokens::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

bool StoredTokens::expiring(const credentials::Credential& login) const {
  if (!login.ExpiresAt) return false;
  // The boundary counts as expiring: with a margin of 10 minutes, a token with 9 or exactly 10
  // minutes left is refreshed and one with 11 is not.
  return !(now() + Margin < *login.ExpiresAt);
}

Result<std::string> StoredTokens::Token(const Context& ctx, const config::Account& account) const {
  STW_ASSIGN_OR_RETURN(const std::optional<std::string> token, current(ctx));
  if (token) return *token;
  if (!Fallback) return std::string();
  return Fallback->Token(ctx, account);
}

Result<std::string> StoredTokens::StoredToken(const Context& ctx) const {
  STW_ASSIGN_OR_RETURN(const std::optional<std::string> token, current(ctx));
  if (!token) return Fail(Errorf("no {} login is stored; run stowline-worker login github", Key));
  return *token;
}

Result<std::optional<std::string>> StoredTokens::current(const Context& ctx) const {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    // Set before the read, so the store is loaded once whatever comes of it. A read error is kept
    // and returned to every later call, while ErrNothingStored leaves both fields empty and means
    // no login.
    loaded_ = true;
    if (auto got = Store->Get(ctx, Key)) {
      current_ = std::move(*got);
    } else if (!Is(got.error(), credentials::ErrNothingStored)) {
      load_error_ = got.error();
    }
  }
  if (load_error_) return Fail(load_error_);
  if (!current_) return std::optional<std::string>();
  if (expiring(*current_)) {
    // A failure keeps the current login, so a later request tries again.
    STW_ASSIGN_OR_RETURN(credentials::Credential refreshed, refresh(ctx, *current_));
    current_ = std::move(refreshed);
  }
  // The token is copied out under the lock, since another caller may replace current_ as soon as
  // it is released.
  return std::optional<std::string>(current_->AccessToken);
}

Result<credentials::Credential> StoredTokens::refresh(const Context& ctx,
                                                      const credentials::Credential& login) const {
  const std::string hint = std::string("run stowline-worker login github") +
                           (Key == kDestinationKey ? " --profile destination" : "");
  // One reading serves the checks and the new expiry times. It is taken before the request, so a
  // slow answer makes the new login look slightly older, never fresher.
  const TimePoint at = now();
  if (login.RefreshToken.empty()) {
    // Used as it is until it expires.
    if (login.ExpiresAt && at < *login.ExpiresAt) return login;
    return Fail(Errorf("the GitHub login {} expired at {} and has no refresh token; {}", Key,
                       text::FormatRFC3339(*login.ExpiresAt, text::Zone::kUTC), hint));
  }
  if (login.RefreshExpiresAt && !(at < *login.RefreshExpiresAt)) {
    return Fail(Errorf("the GitHub login {} ({}) expired on {}; {}", Key, login.Login,
                       Date(*login.RefreshExpiresAt), hint));
  }
  // Tried without a secret first. The secret is looked up only if GitHub insists on one, and an
  // empty secret leaves the first error standing.
  auto token = OAuth.Refresh(ctx, login.ClientID, login.RefreshToken, "");
  if (!token && IsCode(token.error(), "incorrect_client_credentials") && ClientSecret) {
    if (const std::string secret = ClientSecret(login.ClientID); !secret.empty())
      token = OAuth.Refresh(ctx, login.ClientID, login.RefreshToken, secret);
  }
  if (!token && IsCode(token.error(), "bad_refresh_token")) {
    // Another process spent the refresh token; it writes its login right
    // after GitHub answered it, so the store gets a moment to show it.
    for (int read = 0; read < settings::kLoginRereads; ++read) {
      auto stored = Store->Get(ctx, Key);
      if (!stored) break;
      // A different refresh token shows that another login was written. It is returned without
      // being saved again; if it is expiring too, the rereads stop and GitHub's error is reported.
      if (stored->RefreshToken != login.RefreshToken) {
        if (!expiring(*stored)) return std::move(*stored);
        break;
      }
      // No pause follows the last read: three reads would have two pauses. An interrupted pause
      // ends the loop.
      if (read + 1 < settings::kLoginRereads && !ctx.SleepFor(settings::kLoginRereadPause)) break;
    }
  }
  if (!token) {
    return Fail(Errorf("refresh the GitHub login {} ({}): {}; {} if this persists", Key,
                       login.Login, token.error(), hint));
  }

  credentials::Credential fresh = NewCredential(login.ClientID, login.Login, at, *token);
  // A refresh continues the same login, so its creation time and note carry over.
  fresh.CreatedAt = login.CreatedAt;
  fresh.Note = login.Note;
  // An answer without a refresh token leaves the old one in use, together with its own expiry.
  if (token->RefreshToken.empty()) {
    fresh.RefreshToken = login.RefreshToken;
    fresh.RefreshExpiresAt = login.RefreshExpiresAt;
  }
  const logging::Logger log = Log ? *Log : logging::Default();
  // GitHub has spent the refresh token this one replaces: the new login is
  // stored even while the run is being stopped, within the keychain's time.
  auto [storing, cancel] = WithTimeout(WithoutCancel(ctx), credentials::kKeychainTimeout);
  // A failed write is only logged, because the new token still works for this process.
  if (auto updated = Store->Update(storing, Key, fresh); !updated) {
    log.Error("The refreshed GitHub login could not be stored; log in again after this run",
              {{"login", Key}, {"error", updated.error()}});
  } else if (updated->Fallback) {
    log.Warn(
        "The OS keychain failed, so the refreshed GitHub login was stored in the credentials file",
        {{"login", Key}, {"file", Store->Path()}, {"error", updated->Fallback}});
  }
  return fresh;
}

}  // namespace stw::githubauth
