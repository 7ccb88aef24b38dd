// A small HTTP client: one request, its answer, bounded by a context, with a
// cap on the body it keeps. Redirects are never followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace stw::http {

struct Header {
  std::string name;
  std::string value;
};

// The first value of the named header (any letter case), or empty.
std::string HeaderValue(const std::vector<Header>& headers, std::string_view name);

// The seconds a Retry-After header asks for, when it holds a whole number
// (the date form is not used by the servers this program talks to).
std::optional<std::chrono::seconds> RetryAfter(const std::vector<Header>& headers);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Keep at most this many body bytes; beyond it the transfer stops and the
  // answer is marked truncated. Negative: no limit.
  int64_t max_body = -1;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // in the order received
  std::string body;
  bool truncated = false;  // the body went past max_body

  std::string Get(std::string_view name) const { return HeaderValue(headers, name); }
};

// The body of an answer, read piece by piece while it arrives; destroying
// it ends the transfer.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes; 0 at the end. Fails when the transfer breaks or the
  // context of the request ends.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

struct StreamedResponse {
  int status = 0;
  std::vector<Header> headers;
  std::unique_ptr<BodyReader> body;

  std::string Get(std::string_view name) const { return HeaderValue(headers, name); }
};

class Client {
 public:
  virtual ~Client() = default;
  // Fails only when no answer arrived (no connection, a broken transfer, the
  // context ended); any status is an answer.
  virtual Result<Response> Do(const Context& ctx, const Request& request) = 0;
  // Returns once the answer's headers have arrived; the body follows through
  // the reader, which the context keeps bounding (the reader holds it, and
  // may outlive the client). max_body is ignored.
  virtual Result<StreamedResponse> Open(const Context& ctx, const Request& request) = 0;
};

struct Options {
  std::chrono::milliseconds timeout{30000};  // the whole request; 0: none
  long max_idle_per_host = 10;
  bool use_proxy = true;   // false ignores proxy settings of the environment
  bool min_tls12 = false;  // refuse TLS below 1.2
  // Establishing a connection, the TLS handshake included; 0: libcurl's own.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::seconds keepalive{0};  // TCP keep-alive probes; 0: none
  // Above zero, a request with a body of 1 MiB or more first asks for
  // "100 Continue" and waits this long for it before sending the body anyway.
  std::chrono::milliseconds expect_continue{0};
  // Above zero, how long the answer's headers may take once the request
  // has been sent.
  std::chrono::milliseconds response_header_timeout{0};
};

// Whether a failed request never reached the server: its name did not
// resolve, or the connection was refused. Such a request may be repeated
// whatever it does.
bool NotSent(const Error& err);

// A client over libcurl that shares its connections among all requests.
std::shared_ptr<Client> NewClient(const Options& options = {});

}  // namespace stw::http
