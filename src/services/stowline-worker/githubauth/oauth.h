// GitHub's OAuth endpoints on the GitHub web address: the device flow that
// logs a person in as a user of the backup GitHub App, and the refresh of
// the expiring tokens that login gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/httpclient.h"
#include "services/stowline-worker/credentials/credential.h"

namespace stw::githubauth {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr Sentinel ErrLoginCancelled{"the login was cancelled in the browser"};
inline constexpr Sentinel ErrDeviceCodeExpired{
    "the device code expired before the login was authorized; run the login again"};

// An OAuth error answer. Shadows stw::Error inside this namespace, as the
// answer's own name.
struct Error : ErrorPayload {
  std::string Code;         // "error"
  std::string Description;  // "error_description"
  std::string URI;          // "error_uri"
  int64_t Interval = 0;     // "interval", seconds
  int Status = 0;           // the answer's HTTP status
  std::string Text() const;
};

// Whether err is, or wraps, an OAuth error answer with this code.
bool IsCode(const stw::Error& err, std::string_view code);

struct DeviceCode {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds
};

struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string Scope;
  int64_t ExpiresIn = 0;  // seconds
  std::string RefreshToken;
  int64_t RefreshTokenExpiresIn = 0;  // seconds
};

class OAuth {
 public:
  std::string ServerURL;                     // empty: GitHub's public web address
  std::shared_ptr<http::Client> HTTPClient;  // null: one with a 30-second time-out
  // Waits between polls; null: a wait that the context's end cuts short.
  std::function<Status(const Context&, std::chrono::nanoseconds)> Sleep;
  // The clock; null: the system clock.
  std::function<TimePoint()> Now;

  Result<DeviceCode> RequestDeviceCode(const Context& ctx, std::string_view client_id) const;
  // Polls until the person approves, declines, or the code expires.
  Result<Token> PollToken(const Context& ctx, std::string_view client_id,
                          const DeviceCode& code) const;
  // An empty client secret is not sent.
  Result<Token> Refresh(const Context& ctx, std::string_view client_id,
                        std::string_view refresh_token, std::string_view client_secret) const;

 private:
  using Values = std::map<std::string, std::string>;
  // Posts a form and decodes the answer; OAuth error answers become Error.
  Result<std::string> post(const Context& ctx, std::string_view path, const Values& values) const;
  TimePoint now() const;
};

// A stored login made from a token answer.
credentials::Credential NewCredential(std::string_view client_id, std::string_view login,
                                      TimePoint now, const Token& token);

// Whether token is a GitHub App user-to-server token.
bool IsAppToken(std::string_view token);

// The GitHub CLI's token for a host, read from `gh auth token`; program
// empty: "gh" on the PATH. The token is read from the program's output
// only; it never reaches an argument list or a log.
Result<std::string> GHToken(const Context& ctx, const std::string& program,
                            const std::string& hostname);

}  // namespace stw::githubauth
