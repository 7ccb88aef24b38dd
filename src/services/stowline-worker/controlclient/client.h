// The worker's only way of talking to a control plane: JSON over HTTPS with
// the agent token, retrying only what is safe to retry, with two shapes of
// error answer understood.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/httpclient.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::controlclient {

using JSON = nlohmann::ordered_json;

// Wrapped by every error about an answer that arrived but cannot be used.
inline constexpr Sentinel ErrUnexpectedAnswer{"controlplane: unexpected answer"};

// How one call may be retried.
struct Policy {
  // May be repeated after a failure that may have reached the server.
  bool Idempotent = false;
  // For an idempotent call, the time its attempts and waits may take; zero:
  // at most one retry.
  std::chrono::nanoseconds Budget{0};
  std::string Key;  // the Idempotency-Key header, when not empty
};

// An answer outside 200-299. Shadows stw::Error inside this namespace, as
// the answer's own name.
struct Error : ErrorPayload {
  int Status = 0;
  std::string Code;     // "LEASE_HELD", "authorization_pending", ...; may be empty
  std::string Message;  // falls back to the status's reason phrase
  std::string Holder;   // the lease holder's name, for lease conflicts
  std::chrono::nanoseconds RetryAfter{0};
  std::string Text() const;
};

struct ClientOptions {
  std::string Address;
  std::string Token;  // empty before a link exists
  std::chrono::nanoseconds Timeout = settings::kControlPlaneCallTimeout;  // of one attempt
  std::string UserAgent = std::string(settings::kControlPlaneUserAgent);
  std::chrono::nanoseconds Backoff = settings::kControlPlaneBackoff;
  std::chrono::nanoseconds MaxBackoff = settings::kControlPlaneMaxBackoff;
  std::shared_ptr<http::Client> Transport;  // null: one that never uses a proxy when NoProxy
  bool NoProxy = true;
  std::shared_ptr<const stw::Clock> Clock;  // the retries' pauses and budgets; null: the machine's
};

struct Conditional {
  std::string ETag;  // the answer's entity tag, when valid
  bool NotModified = false;
};

class Client {
 public:
  static Result<std::shared_ptr<const Client>> New(ClientOptions options);

  const std::string& BaseURL() const { return base_; }

  // in (optional) is sent as the body; out (optional) receives the answer.
  Status Send(const Context& ctx, std::string_view method, std::string_view path, const JSON* in,
              JSON* out, const Policy& policy) const;
  // The same with a body already encoded (records queued in encoded form).
  Status SendEncoded(const Context& ctx, std::string_view method, std::string_view path,
                     const std::string& body, JSON* out, const Policy& policy) const;
  // A GET that sends If-None-Match when etag is not empty; a 304 answer to it
  // is "not modified" and costs no body.
  Result<Conditional> GetConditional(const Context& ctx, std::string_view path,
                                     std::string_view etag, JSON* out, const Policy& policy) const;

 private:
  struct Attempt;
  Result<Conditional> call(const Context& ctx, std::string_view method, std::string_view path,
                           const std::string* body, std::string_view etag, JSON* out,
                           const Policy& policy) const;
  Result<Conditional> attempt(const Context& ctx, std::string_view method, std::string_view path,
                              const std::string* body, std::string_view etag, JSON* out,
                              const Policy& policy) const;

  std::string base_;
  std::string token_;
  std::chrono::nanoseconds timeout_{0};
  std::string user_agent_;
  std::chrono::nanoseconds backoff_{0};
  std::chrono::nanoseconds max_backoff_{0};
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<const stw::Clock> clock_;
};

// The JSON text of a value, "<", ">" and "&" as they are, no line end.
std::string Marshal(const JSON& value);

// A failure worth another attempt of an idempotent call: not a cancelled
// context, not an unusable answer; an Error only with 408, 429 or 5xx.
bool Temporary(const stw::Error& err);
// A request that never reached the server (the name did not resolve, the
// connection was refused), which any call may repeat.
bool Unsent(const stw::Error& err);

// Waits, or returns the context's error as soon as it ends.
Status Sleep(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace stw::controlclient
