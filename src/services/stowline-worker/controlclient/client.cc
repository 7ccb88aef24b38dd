#include "services/stowline-worker/controlclient/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/text/http_status.h"
#include "platform/text/json_errors.h"
#include "platform/text/printable.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/controladdress/address.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::controlclient {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxAnswer = 1 << 20;
constexpr size_t kMaxETag = 256;
constexpr size_t kMaxErrorText = 300;

// An entity tag worth sending back: short, visible ASCII only.
std::string ValidETag(const std::string& tag) {
  if (tag.size() > kMaxETag) return "";
  for (const char c : tag) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126) return "";
  }
  return tag;
}

// The Error of an answer outside 200-299, from any of the three envelopes.
stw::Error parseError(const http::Response& answer) {
  auto e = std::make_shared<Error>();
  e->Status = answer.status;
  const JSON body = JSON::parse(answer.body, nullptr, false);
  const auto text = [&body](const char* key) -> std::string {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (body.is_object()) {
    e->Code = text("code");
    e->Message = text("message");
    e->Holder = text("holder");
    if (const auto error = body.find("error"); error != body.end()) {
      if (error->is_string()) {
        e->Code = error->get<std::string>();
      } else if (error->is_object()) {
        const auto member = [&error](const char* key) -> std::string {
          const auto it = error->find(key);
          return it != error->end() && it->is_string() ? it->get<std::string>() : "";
        };
        e->Code = member("code");
        if (const std::string message = member("message"); !message.empty()) e->Message = message;
        if (const auto details = error->find("details");
            e->Holder.empty() && details != error->end() && details->is_object()) {
          const auto holder = details->find("holder");
          if (holder != details->end() && holder->is_string())
            e->Holder = holder->get<std::string>();
        }
      }
    }
  }
  e->Code = text::Printable(e->Code, kMaxErrorText);
  e->Message = text::Printable(e->Message, kMaxErrorText);
  e->Holder = text::Printable(e->Holder, kMaxErrorText);
  if (e->Message.empty() && e->Code.empty()) e->Message = std::string(text::StatusText(e->Status));
  if (const auto seconds = http::RetryAfter(answer.headers); seconds && *seconds > 0s)
    e->RetryAfter =
        std::min<std::chrono::nanoseconds>(*seconds, settings::kControlPlaneMaxRetryAfter);
  std::string message = e->Text();
  return stw::Error::WithPayload(std::move(e), std::move(message));
}

}  // namespace

std::string Error::Text() const {
  std::string text = fmt::format("controlplane: HTTP {}", Status);
  if (!Code.empty()) text += " " + Code;
  if (!Message.empty() && Message != Code) text += ": " + Message;
  return text;
}

std::string Marshal(const JSON& value) { return value.dump(); }

Result<std::shared_ptr<const Client>> Client::New(ClientOptions options) {
  STW_ASSIGN_OR_RETURN(std::string base, controladdress::ParseURL(options.Address));
  for (const char c : options.Token) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 127) {
      return Fail(Errorf("controlplane: the agent token contains spaces or control characters"));
    }
  }
  auto client = std::make_shared<Client>();
  client->base_ = std::move(base);
  client->token_ = std::move(options.Token);
  client->timeout_ = options.Timeout;
  client->user_agent_ = std::move(options.UserAgent);
  client->backoff_ = options.Backoff;
  client->max_backoff_ = options.MaxBackoff;
  client->clock_ = OrSystemClock(std::move(options.Clock));
  client->http_ = options.Transport ? options.Transport
                                    : http::NewClient({.timeout = std::chrono::milliseconds(0),
                                                       .use_proxy = !options.NoProxy,
                                                       .min_tls12 = true});
  return std::shared_ptr<const Client>(std::move(client));
}

Status Client::Send(const Context& ctx, std::string_view method, std::string_view path,
                    const JSON* in, JSON* out, const Policy& policy) const {
  std::string body;
  if (in != nullptr) {
    try {
      body = Marshal(*in);
    } catch (const JSON::exception& e) {
      // A text that is not UTF-8 cannot be sent as JSON.
      return Fail(
          Errorf("controlplane: encode {} {}: {}", method, path, text::WithoutJSONTag(e.what())));
    }
  }
  STW_TRY(call(ctx, method, path, in != nullptr ? &body : nullptr, "", out, policy));
  return Ok();
}

Status Client::SendEncoded(const Context& ctx, std::string_view method, std::string_view path,
                           const std::string& body, JSON* out, const Policy& policy) const {
  STW_TRY(call(ctx, method, path, &body, "", out, policy));
  return Ok();
}

Result<Conditional> Client::GetConditional(const Context& ctx, std::string_view path,
                                           std::string_view etag, JSON* out,
                                           const Policy& policy) const {
  return call(ctx, "GET", path, nullptr, etag.empty() ? std::string_view() : etag, out, policy);
}

Result<Conditional> Client::call(const Context& ctx, std::string_view method, std::string_view path,
                                 const std::string* body, std::string_view etag, JSON* out,
                                 const Policy& policy) const {
  const auto start = clock_->Now();
  std::chrono::nanoseconds wait = backoff_;
  for (int attempts = 1;; ++attempts) {
    auto answer = attempt(ctx, method, path, body, etag, out, policy);
    if (answer) return answer;
    const stw::Error err = answer.error();
    if (ctx.Err()) return Fail(err);
    if (!Unsent(err) && !(policy.Idempotent && Temporary(err))) return Fail(err);
    std::chrono::nanoseconds pause = wait;
    if (const auto* e = As<Error>(err); e != nullptr && e->RetryAfter > pause)
      pause = e->RetryAfter;
    if (policy.Idempotent && policy.Budget > 0s) {
      if (clock_->Now() - start + pause >= policy.Budget) return Fail(err);
    } else if (attempts == 2) {
      return Fail(err);
    }
    if (!clock_->SleepFor(ctx, pause)) return Fail(err);
    wait = std::min(wait * 2, max_backoff_);
  }
}

Result<Conditional> Client::attempt(const Context& ctx, std::string_view method,
                                    std::string_view path, const std::string* body,
                                    std::string_view etag, JSON* out, const Policy& policy) const {
  auto [bounded, cancel] = WithTimeout(ctx, timeout_);
  http::Request request;
  request.method = std::string(method);
  request.url = base_ + std::string(path);
  if (body != nullptr) {
    request.body = *body;
    request.headers.push_back({"Content-Type", "application/json"});
  }
  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"User-Agent", user_agent_});
  if (!token_.empty()) request.headers.push_back({"Authorization", "Bearer " + token_});
  if (!etag.empty()) request.headers.push_back({"If-None-Match", std::string(etag)});
  if (!policy.Key.empty()) request.headers.push_back({"Idempotency-Key", policy.Key});
  request.max_body = static_cast<int64_t>(kMaxAnswer) + 1;

  auto answer = http_->Do(bounded, request);
  if (!answer) return Fail(Errorf("controlplane: {} {}: {}", method, path, answer.error()));
  if (answer->truncated || answer->body.size() > kMaxAnswer) {
    return Fail(Errorf("{}: {} {}: the answer is larger than {} bytes", ErrUnexpectedAnswer, method,
                       path, kMaxAnswer));
  }
  Conditional result;
  if (answer->status == 304 && !etag.empty()) {
    result.NotModified = true;
    result.ETag = ValidETag(answer->Get("ETag"));
    return result;
  }
  if (answer->status < 200 || answer->status > 299) return Fail(parseError(*answer));
  if (method == "GET") result.ETag = ValidETag(answer->Get("ETag"));
  if (out == nullptr || answer->status == 204) return result;
  *out = JSON::parse(answer->body, nullptr, false);
  if (out->is_discarded()) {
    return Fail(Errorf("{}: {} {}: the answer is not the expected JSON", ErrUnexpectedAnswer,
                       method, path));
  }
  return result;
}

bool Temporary(const stw::Error& err) {
  if (!err || Is(err, ErrCanceled) || Is(err, ErrUnexpectedAnswer)) return false;
  if (const auto* e = As<Error>(err))
    return e->Status == 408 || e->Status == 429 || e->Status >= 500;
  return true;
}

bool Unsent(const stw::Error& err) { return http::NotSent(err); }

Status Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (!ctx.SleepFor(d)) return Fail(ctx.Err());
  return Ok();
}

}  // namespace stw::controlclient
