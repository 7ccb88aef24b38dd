// A small HTTP client: one request, its answer, bounded by a context, with a
// cap on the body it keeps. Redirects are never followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

  // The first value of the named header (any letter case), or empty.
  std::string Get(std::string_view name) const;
};

class Client {
 public:
  virtual ~Client() = default;
  // Fails only when no answer arrived (no connection, a broken transfer, the
  // context ended); any status is an answer.
  virtual Result<Response> Do(const Context& ctx, const Request& request) = 0;
};

struct Options {
  std::chrono::milliseconds timeout{30000};  // the whole request; 0: none
  long max_idle_per_host = 10;
  bool use_proxy = true;  // false ignores proxy settings of the environment
};

// A client over libcurl that shares its connections among all requests.
std::shared_ptr<Client> NewClient(const Options& options = {});

}  // namespace stw::http
