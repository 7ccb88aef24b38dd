// A web server on the loopback interface for pages a person opens in a
// browser on this machine (the GitHub App registration, a login callback).
// It binds 127.0.0.1 (and [::1] when it can) on a port the system picks, and
// answers only requests whose Host names that loopback address and port, so
// that a page of another site cannot reach it through a name that resolves
// to 127.0.0.1.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::loopback {

struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::string body;
  // The first value of a query parameter, or empty.
  std::string Param(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers one request; may run on several threads at once.
using Handler = std::function<void(const Request&, Response&)>;

class Server {
 public:
  // Starts serving; "listen on 127.0.0.1: ..." when no port can be had.
  static Result<std::unique_ptr<Server>> Listen(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  // "http://" + host (in brackets when it holds ":") + ":" + port + path.
  std::string URL(std::string_view host, std::string_view path) const;
  // Stops listening and waits for the handler calls under way; a request
  // that arrives or ends later is refused without reaching the handler.
  // Also done by the destructor.
  void Close();

 private:
  struct Listener;
  struct Shared;
  Server() = default;
  int port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace stw::loopback
