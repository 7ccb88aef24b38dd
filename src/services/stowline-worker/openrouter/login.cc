#include "services/stowline-worker/openrouter/login.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/channel/once.h"
#include "platform/crypto/crypto.h"
#include "platform/loopback/loopback.h"
#include "platform/text/http_status.h"
#include "platform/text/json_string.h"
#include "platform/text/strings.h"
#include "platform/url/url.h"
#include "services/stowline-worker/browserflow/round_trip.h"
#include "services/stowline-worker/cli/lines.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::openrouter {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMaxAnswer = 1 << 20;
constexpr std::string_view kCallbackPrefix = "/callback/";

// Why the exchange was refused, from whichever field the answer uses.
std::string refusal(const nlohmann::json& answer) {
  if (!answer.is_object()) return "";
  std::string reason = answer.value("message", "");
  if (const auto it = answer.find("error"); it != answer.end()) {
    if (it->is_object() && it->contains("message") && (*it)["message"].is_string() &&
        !(*it)["message"].get<std::string>().empty()) {
      reason = (*it)["message"].get<std::string>();
    } else if (it->is_string() && !it->get<std::string>().empty()) {
      reason = it->get<std::string>();
    }
  }
  return reason;
}

}  // namespace

Result<std::string> NewVerifier() {
  STW_ASSIGN_OR_RETURN(const std::string random, crypto::RandomBytes(32));
  return crypto::Base64URLEncode(random);
}

std::string Challenge(std::string_view verifier) {
  crypto::Sha256 digest;
  digest.Update(verifier);
  return crypto::Base64URLEncode(digest.Digest());
}

Result<std::string> pastedCode(std::string_view line) {
  const std::string_view trimmed = text::TrimSpace(line);
  std::string code(trimmed);
  if (auto address = url::Parse(trimmed); address && !address->scheme.empty())
    code = url::FirstQueryValue(address->raw_query, "code");
  if (code.empty()) return Fail(Errorf("no code was pasted"));
  return code;
}

std::string Login::base() const {
  std::string_view address = BaseURL.empty() ? settings::kDefaultOpenRouterURL : BaseURL;
  if (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

std::string Login::authURL(std::string_view callback, std::string_view challenge) const {
  std::string query;
  if (!callback.empty()) query = "callback_url=" + url::QueryEscape(callback) + "&";
  query += "code_challenge=" + url::QueryEscape(challenge) + "&code_challenge_method=S256";
  return base() + "/auth?" + query;
}

Result<std::string> Login::Run(const Context& ctx) const {
  STW_ASSIGN_OR_RETURN(const std::string verifier, NewVerifier());
  return Headless ? paste(ctx, verifier) : callback(ctx, verifier);
}

Result<std::string> Login::callback(const Context& ctx, const std::string& verifier) const {
  STW_ASSIGN_OR_RETURN(const std::string nonce, NewVerifier());
  auto answer = std::make_shared<browserflow::Answer<std::string>>(*Out);
  const Login self = *this;
  STW_ASSIGN_OR_RETURN(
      browserflow::RoundTrip<std::string> trip,
      browserflow::RoundTrip<std::string>::Listen(
          "login", answer,
          [self, answer, ctx, verifier, nonce](const loopback::Request& req,
                                               loopback::Response& res) {
            const bool ours =
                req.method == "GET" && req.path.starts_with(kCallbackPrefix) &&
                crypto::EqualConstantTime(req.path.substr(kCallbackPrefix.size()), nonce);
            if (!ours) {
              res.status = 404;
              res.body = "404 page not found";
              return;
            }
            const std::string code = req.Param("code");
            if (code.empty()) {
              return browserflow::MessagePage(
                  res, 400,
                  "OpenRouter sent no code; open the address in the terminal again to retry.");
            }
            auto key = self.Exchange(ctx, code, verifier);
            if (!key) {
              browserflow::MessagePage(res, 502,
                                       "The OpenRouter login failed: " + key.error().Message() +
                                           ". Open the address in the terminal again to retry.");
              answer->Say(cli::Tag::kWarn,
                          "{}; authorize again at the address above to retry, or press Ctrl-C.",
                          key.error().Message());
              return;
            }
            browserflow::MessagePage(
                res, 200,
                "Logged in to OpenRouter. Return to the terminal; you can close this tab.");
            answer->Deliver(std::move(*key));
          }));

  const std::string address =
      authURL(trip.URL("localhost", std::string(kCallbackPrefix) + nonce), Challenge(verifier));
  // The browser learns the callback and the challenge from the start page's
  // redirect, not from its arguments, which other local users can read.
  loopback::Response redirect;
  redirect.status = 303;
  redirect.headers.emplace_back("Location", address);
  trip.SetStart(std::move(redirect));
  answer->Say(cli::Tag::kInfo,
              "Open {} to authorize a new OpenRouter key; this waits until you do.", address);
  return trip.OpenAndWait(ctx, Open, trip.StartURL("localhost"),
                          "open the address above yourself, or use --no-browser", "OpenRouter");
}

Result<std::string> Login::paste(const Context& ctx, const std::string& verifier) const {
  cli::Say(*Out, cli::Tag::kInfo, "Open {} in any browser and authorize a new OpenRouter key.",
           authURL("", Challenge(verifier)));
  fmt::print(*Out, "Paste the code OpenRouter shows (or the address it sent you to): ");
  Out->flush();
  // A blocked read cannot be interrupted: the task is left behind when the
  // context ends first.
  auto line = std::make_shared<Once<Result<std::string>>>();
  std::thread([line, in = In] {
    std::string text;
    if (std::getline(*in, text)) {
      line->Deliver(std::move(text));
    } else if (in->bad()) {
      line->Deliver(Fail(Errorf("read the code: {}", Errorf("read error"))));
    } else {
      line->Deliver(Fail(Errorf("read the code: {}", Errorf("EOF"))));
    }
  }).detach();
  std::optional<Result<std::string>> got = line->Wait(ctx);
  if (!got) return Fail(ctx.Err());
  STW_ASSIGN_OR_RETURN(const std::string text, std::move(*got));
  STW_ASSIGN_OR_RETURN(const std::string code, pastedCode(text));
  return Exchange(ctx, code, verifier);
}

Result<std::string> Login::Exchange(const Context& ctx, std::string_view code,
                                    std::string_view verifier) const {
  http::Request request;
  request.method = "POST";
  request.url = base() + "/api/v1/auth/keys";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = "{\"code\":";
  text::AppendJSONString(request.body, code);
  request.body += ",\"code_challenge_method\":\"S256\",\"code_verifier\":";
  text::AppendJSONString(request.body, verifier);
  request.body += "}";
  request.max_body = kMaxAnswer;
  const std::shared_ptr<http::Client> client =
      HTTPClient
          ? HTTPClient
          : http::NewClient({.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 settings::kOpenRouterExchangeTimeout)});
  auto answer = client->Do(ctx, request);
  if (!answer) return Fail(Errorf("openrouter: exchange the code: {}", answer.error()));
  const nlohmann::json decoded = nlohmann::json::parse(answer->body, nullptr, false);
  if (answer->status >= 200 && answer->status < 300 && decoded.is_object() &&
      decoded.contains("key") && decoded["key"].is_string() &&
      !decoded["key"].get<std::string>().empty()) {
    return decoded["key"].get<std::string>();
  }
  std::string reason = refusal(decoded);
  if (reason.empty()) reason = "no key in the answer";
  return Fail(Errorf("openrouter: exchange the code: {} {}: {}", answer->status,
                     text::StatusText(answer->status), reason));
}

}  // namespace stw::openrouter
