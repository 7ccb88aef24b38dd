// GitHub's OAuth endpoints: the device flow and the token endpoint with its
// device-code and refresh-token grants. Errors are answered as GitHub does,
// with status 200 and an "error" member.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "tools/fakehub/fakehub.h"
#include "tools/fakehub/state.h"

namespace stw::fakehub {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

void Send(httplib::Response& res, const json& body) {
  res.status = 200;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

// The error code also becomes the fragment of error_uri, so each code gets its own address.
json OAuthError(const std::string& code, const std::string& description) {
  return json{{"error", code},
              {"error_description", description},
              {"error_uri", "https://docs.example.com/oauth#" + code}};
}

// Issues an access token (and a refresh token when the app has them) for
// login; the REST and git endpoints accept the token from now on.
json IssueTokens(FakeHub::State& state, const OAuthApp& app, const std::string& login,
                 int64_t user_id) {
  // The caller must hold the state's lock: tokens, token_expiry, refresh_tokens and the counter
  // are all changed here without taking it.
  const std::string access = app.token_prefix + crypto::RandomHex(18);
  state.tokens[access] = {login, user_id};
  ++state.tokens_issued;
  json answer{{"access_token", access}, {"token_type", "bearer"}, {"scope", ""}};
  // A lifetime of zero leaves the token without an entry in token_expiry and the answer without
  // expires_in.
  if (app.token_lifetime.count() > 0) {
    state.token_expiry[access] = Clock::now() + app.token_lifetime;
    answer["expires_in"] = app.token_lifetime.count();
  }
  // Decided apart from the access token's lifetime. The client id is stored with the refresh token
  // because the refresh grant accepts it from that client alone.
  if (app.refresh_lifetime.count() > 0) {
    const std::string refresh = "ghr_" + crypto::RandomHex(30);
    state.refresh_tokens[refresh] = {app.client_id, login, user_id,
                                     Clock::now() + app.refresh_lifetime, false};
    answer["refresh_token"] = refresh;
    answer["refresh_token_expires_in"] = app.refresh_lifetime.count();
  }
  return answer;
}

}  // namespace

// Logs a user in without the HTTP flow, through the same IssueTokens the grants use. The client
// must be registered, since at() throws for an unknown id; the refresh token comes back empty when
// the app issues none.
FakeHub::IssuedLogin FakeHub::IssueLogin(const std::string& client_id, const std::string& login,
                                         int64_t user_id) {
  std::lock_guard lock(state_->mu);
  const json answer = IssueTokens(*state_, state_->apps.at(client_id), login, user_id);
  return {answer["access_token"].get<std::string>(), answer.value("refresh_token", "")};
}

// The lock is held for the whole request, as IssueTokens needs. The mutex is not recursive, so
// nothing called from here may take it again.
void FakeHub::HandleOAuth(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(state_->mu);
  const std::string client_id = req.get_param_value("client_id");
  // Looked up once but judged later, because the two endpoints name an unknown client with
  // different error codes and any other path is a 404 whatever the client.
  const auto app = state_->apps.find(client_id);
  if (req.path == "/login/device/code") {
    if (app == state_->apps.end())
      return Send(res, OAuthError("unauthorized_client", "unknown client"));
    DeviceScript script;
    // Scripts are used up in order, one for each device code handed out; once they run out, a
    // default DeviceScript applies.
    if (!state_->device_scripts.empty()) {
      script = state_->device_scripts.front();
      state_->device_scripts.erase(state_->device_scripts.begin());
    }
    const std::string device_code = crypto::RandomHex(20);
    const std::string user_code = crypto::RandomHex(2) + "-" + crypto::RandomHex(2);
    state_->device_codes[device_code] = {client_id, script};
    return Send(res, json{{"device_code", device_code},
                          {"user_code", user_code},
                          {"verification_uri", URL() + "/login/device"},
                          {"expires_in", script.expires_in},
                          {"interval", script.interval}});
  }
  if (req.path != "/login/oauth/access_token") {
    res.status = 404;
    return;
  }
  if (app == state_->apps.end()) {
    return Send(res, OAuthError("incorrect_client_credentials", "The client_id is not valid."));
  }
  const std::string grant = req.get_param_value("grant_type");
  if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
    const auto code = state_->device_codes.find(req.get_param_value("device_code"));
    // A code that belongs to another client gets the same answer as an unknown one, and stays
    // usable for its owner.
    if (code == state_->device_codes.end() || code->second.client_id != client_id) {
      return Send(res, OAuthError("bad_verification_code", "The device_code is not valid."));
    }
    // A reference, so the countdowns below persist from one poll to the next. With slow_down 1 and
    // pending 2, the first poll is told to slow down, the next two are pending and the fourth gets
    // the outcome.
    DeviceScript& script = code->second.script;
    if (script.slow_down > 0) {
      --script.slow_down;
      json answer = OAuthError("slow_down", "Too many requests have been made.");
      if (script.slow_down_interval > 0) answer["interval"] = script.slow_down_interval;
      return Send(res, answer);
    }
    if (script.pending > 0) {
      --script.pending;
      return Send(res, OAuthError("authorization_pending", "The authorization is pending."));
    }
    // Copied because the erase destroys the element script refers to. Whatever the outcome, the
    // code is spent, and a further poll gets bad_verification_code.
    const DeviceScript done = script;
    state_->device_codes.erase(code);
    switch (done.outcome) {
      case DeviceScript::Outcome::kDeny:
        return Send(res,
                    OAuthError("access_denied", "The user has denied your application access."));
      case DeviceScript::Outcome::kExpire:
        return Send(res, OAuthError("expired_token", "The device_code has expired."));
      case DeviceScript::Outcome::kApprove:
        break;
    }
    return Send(res, IssueTokens(*state_, app->second, done.login, done.user_id));
  }
  if (grant == "refresh_token") {
    // Checked before the refresh token is looked at, so a wrong secret does not use the token up.
    if (app->second.refresh_needs_secret &&
        req.get_param_value("client_secret") != app->second.client_secret) {
      return Send(res, OAuthError("incorrect_client_credentials",
                                  "The client_id and/or client_secret passed are incorrect."));
    }
    const auto refresh = state_->refresh_tokens.find(req.get_param_value("refresh_token"));
    // Used tokens stay in the map with their flag set, so replaying one fails just as an unknown
    // one does. A token is already expired at the very instant of its expiry time.
    if (refresh == state_->refresh_tokens.end() || refresh->second.used ||
        refresh->second.client_id != client_id || Clock::now() >= refresh->second.expires) {
      return Send(res, OAuthError("bad_refresh_token",
                                  "The refresh token passed is incorrect or expired."));
    }
    // IssueTokens may insert into refresh_tokens while it still reads login through this iterator;
    // that works because inserting into a std::map leaves iterators and references to other
    // elements valid.
    refresh->second.used = true;
    return Send(res,
                IssueTokens(*state_, app->second, refresh->second.login, refresh->second.user_id));
  }
  Send(res, OAuthError("unsupported_grant_type", "The grant type is not supported."));
}

}  // namespace stw::fakehub
