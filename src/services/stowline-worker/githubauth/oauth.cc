/*
 * Logs a person in through GitHub's device flow and renews the token later. RequestDeviceCode gets
 * the codes, and PollToken then asks until GitHub answers with a token or a final error; Refresh
 * trades a refresh token for a new token, and NewCredential turns a token answer into the form
 * that is stored. The requests go through post, which makes an OAuth error answer into an Error
 * payload, so that callers can choose by its code. OAuth holds settings only; the state of a poll
 * lives in PollToken's local variables.
 */
#include "services/stowline-worker/githubauth/oauth.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/githubapi/githubapi.h"
#include "platform/jsonfields/fields.h"
#include "platform/text/http_status.h"
#include "platform/text/strings.h"
#include "platform/url/url.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::githubauth {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int64_t kMaxAnswer = 1 << 20;
constexpr auto kMinInterval = 5s;
constexpr auto kSlowDownStep = 5s;
constexpr auto kDefaultCodeLifetime = 15min;
// Failures in a row; a pending or slow_down answer sets the count back to zero.
constexpr int kMaxFailures = 3;
constexpr std::string_view kAppTokenPrefix = "ghu_";

// The answer as JSON; nothing when it is not JSON.
std::optional<json> ParseAnswer(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// An answer without access_token still decodes; PollToken and Refresh check for it themselves,
// each with an error that names its own request.
Result<Token> DecodeToken(const std::string& body, std::string_view path) {
  const auto parsed = ParseAnswer(body);
  if (!parsed || !parsed->is_object()) {
    return Fail(Errorf("github oauth: POST {}: the answer is not the expected JSON", path));
  }
  Token token;
  // What GitHub leaves out or sends oddly is simply empty.
  jsonfields::Reader r(*parsed, jsonfields::Mode::kLenient);
  r.Read("access_token", token.AccessToken);
  r.Read("token_type", token.TokenType);
  r.Read("scope", token.Scope);
  r.Read("expires_in", token.ExpiresIn);
  r.Read("refresh_token", token.RefreshToken);
  r.Read("refresh_token_expires_in", token.RefreshTokenExpiresIn);
  return token;
}

}  // namespace

std::string Error::Text() const {
  return "github oauth: " + Code + (Description.empty() ? "" : ": " + Description);
}

// Error here is this namespace's struct, so a transport failure or a plain status error has no
// such payload and gives false.
bool IsCode(const stw::Error& err, std::string_view code) {
  const auto* answer = As<Error>(err);
  return answer != nullptr && answer->Code == code;
}

TimePoint OAuth::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

Result<std::string> OAuth::post(const Context& ctx, std::string_view path,
                                const Values& values) const {
  const std::string server =
      text::WithoutTrailingSlash(ServerURL.empty() ? settings::kDefaultServerURL : ServerURL);
  http::Request request;
  request.method = "POST";
  request.url = server + std::string(path);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"},
                     {"User-Agent", std::string(githubapi::kDefaultUserAgent)}};
  for (const auto& [key, value] : values) {  // a std::map: keys in sorted order
    request.body +=
        (request.body.empty() ? "" : "&") + url::QueryEscape(key) + "=" + url::QueryEscape(value);
  }
  request.max_body = kMaxAnswer;
  const std::shared_ptr<http::Client> client = HTTPClient ? HTTPClient : http::NewClient();
  auto answer = client->Do(ctx, request);
  if (!answer) return Fail(Errorf("github oauth: POST {}: {}", path, answer.error()));

  // Looked at before the status because GitHub sends OAuth errors with status 200 too; by status
  // alone, authorization_pending would pass for a token answer.
  if (const auto parsed = ParseAnswer(answer->body); parsed && parsed->is_object()) {
    auto payload = std::make_shared<Error>();
    jsonfields::Reader r(*parsed, jsonfields::Mode::kLenient);
    r.Read("error", payload->Code);
    if (!payload->Code.empty()) {
      r.Read("error_description", payload->Description);
      r.Read("error_uri", payload->URI);
      r.Read("interval", payload->Interval);
      payload->Status = answer->status;
      // Made before payload is moved away: the order of arguments is not fixed, so calling Text()
      // inside the call below could read a null pointer.
      std::string text = payload->Text();
      return Fail(stw::Error::WithPayload(std::move(payload), std::move(text)));
    }
  }
  if (answer->status != 200) {
    return Fail(Errorf("github oauth: POST {}: {} {}", path, answer->status,
                       text::StatusText(answer->status)));
  }
  return std::move(answer->body);
}

Result<DeviceCode> OAuth::RequestDeviceCode(const Context& ctx, std::string_view client_id) const {
  if (client_id.empty()) return Fail(Errorf("github oauth: no client id"));
  constexpr std::string_view path = "/login/device/code";
  auto body = post(ctx, path, {{"client_id", std::string(client_id)}});
  if (!body) {
    if (IsCode(body.error(), "device_flow_disabled")) {
      return Fail(Errorf(
          "{}: enable Device Flow in the app's settings (General, Identifying and authorizing users)",
          body.error()));
    }
    return Fail(body.error());
  }
  const auto parsed = ParseAnswer(*body);
  if (!parsed || !parsed->is_object()) {
    return Fail(Errorf("github oauth: POST {}: the answer is not the expected JSON", path));
  }
  DeviceCode code;
  jsonfields::Reader r(*parsed, jsonfields::Mode::kLenient);
  r.Read("device_code", code.DeviceCode);
  r.Read("user_code", code.UserCode);
  r.Read("verification_uri", code.VerificationURI);
  r.Read("expires_in", code.ExpiresIn);
  r.Read("interval", code.Interval);
  // Lifetime and interval may be missing, since PollToken has a fallback for both.
  if (code.DeviceCode.empty() || code.UserCode.empty() || code.VerificationURI.empty()) {
    return Fail(Errorf("github oauth: the device code response is incomplete"));
  }
  return code;
}

Result<Token> OAuth::PollToken(const Context& ctx, std::string_view client_id,
                               const DeviceCode& code) const {
  // An ExpiresIn of 900 gives 900 seconds, and 0 or less gives kDefaultCodeLifetime. The time runs
  // from this call, not from when the code was issued.
  const TimePoint deadline =
      now() + (code.ExpiresIn > 0 ? std::chrono::seconds(code.ExpiresIn) : kDefaultCodeLifetime);
  // An Interval of 0 becomes 5 s, and 8 stays 8 s.
  std::chrono::nanoseconds interval =
      std::max<std::chrono::nanoseconds>(std::chrono::seconds(code.Interval), kMinInterval);
  constexpr std::string_view path = "/login/oauth/access_token";
  const Values values = {{"client_id", std::string(client_id)},
                         {"device_code", code.DeviceCode},
                         {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
  int failures = 0;
  for (;;) {
    // The wait comes before the request, so the first poll keeps to the interval as well.
    if (Sleep) {
      STW_TRY(Sleep(ctx, interval));
    } else if (!ctx.SleepFor(interval)) {
      return Fail(ctx.Err());
    }
    auto body = post(ctx, path, values);
    if (body) {
      STW_ASSIGN_OR_RETURN(Token token, DecodeToken(*body, path));
      if (token.AccessToken.empty())
        return Fail(Errorf("github oauth: the token response has no access_token"));
      return token;
    }
    if (const auto* answer = As<Error>(body.error())) {
      if (answer->Code == "authorization_pending") {
        failures = 0;
      } else if (answer->Code == "slow_down") {
        // From 5 s, an answer with interval 0 leads to 10 s and one with interval 12 to 12 s; the
        // wait never gets shorter.
        interval = std::max<std::chrono::nanoseconds>(interval + kSlowDownStep,
                                                      std::chrono::seconds(answer->Interval));
        failures = 0;
      } else if (answer->Code == "access_denied") {
        return Fail(stw::Error(ErrLoginCancelled));
      } else if (answer->Code == "expired_token") {
        return Fail(stw::Error(ErrDeviceCodeExpired));
      } else {
        // Other codes are final, as asking again with the same form would not change them.
        return Fail(body.error());
      }
    } else {
      // An ended context can make the request fail as well; its own error is returned then, and
      // the failure is not counted.
      if (stw::Error ended = ctx.Err()) return Fail(ended);
      // The third failure in a row ends the login. Fewer are ridden out, so a short network loss
      // does not cost the person a new code. A non-200 answer without an OAuth code counts here
      // too.
      if (++failures == kMaxFailures) return Fail(body.error());
    }
    // Checked after the answer, so an approval given during the last wait still counts. With a
    // lifetime of 12 s and waits of 5 s, the poll at about 15 s is still sent, and a pending
    // answer to it ends as expired.
    if (now() >= deadline) return Fail(stw::Error(ErrDeviceCodeExpired));
  }
}

Result<Token> OAuth::Refresh(const Context& ctx, std::string_view client_id,
                             std::string_view refresh_token, std::string_view client_secret) const {
  constexpr std::string_view path = "/login/oauth/access_token";
  Values values = {{"client_id", std::string(client_id)},
                   {"grant_type", "refresh_token"},
                   {"refresh_token", std::string(refresh_token)}};
  if (!client_secret.empty()) values["client_secret"] = std::string(client_secret);
  STW_ASSIGN_OR_RETURN(const std::string body, post(ctx, path, values));
  STW_ASSIGN_OR_RETURN(Token token, DecodeToken(body, path));
  if (token.AccessToken.empty())
    return Fail(Errorf("github oauth: the refresh response has no access_token"));
  // Nothing is stored here. GitHub's refresh tokens are used up by the exchange, so the caller has
  // to keep the new one from this answer.
  return token;
}

credentials::Credential NewCredential(std::string_view client_id, std::string_view login,
                                      TimePoint now, const Token& token) {
  credentials::Credential c;
  c.Kind = IsAppToken(token.AccessToken) ? std::string(credentials::kKindGitHubApp)
                                         : std::string(credentials::kKindGitHubOAuth);
  c.AccessToken = token.AccessToken;
  c.RefreshToken = token.RefreshToken;
  c.Login = std::string(login);
  c.ClientID = std::string(client_id);
  // Rounded down to whole seconds: 10:00:07.9 becomes 10:00:07. The expiry times count from there,
  // so rounding makes them less than a second early, not late.
  const TimePoint created = std::chrono::floor<std::chrono::seconds>(now);
  c.CreatedAt = created;
  // Without a positive lifetime ExpiresAt keeps its default, rather than marking the token as
  // expired at its creation.
  if (token.ExpiresIn > 0) c.ExpiresAt = created + std::chrono::seconds(token.ExpiresIn);
  if (token.RefreshTokenExpiresIn > 0)
    c.RefreshExpiresAt = created + std::chrono::seconds(token.RefreshTokenExpiresIn);
  return c;
}

// Goes by the prefix alone, without asking GitHub; an empty token gives false, and NewCredential
// then picks the OAuth kind.
bool IsAppToken(std::string_view token) { return token.starts_with(kAppTokenPrefix); }

}  // namespace stw::githubauth
