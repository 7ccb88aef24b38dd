// A web server on the loopback interface for pages a person opens in a
// browser on this machine (the GitHub App registration, a login callback).
// It binds 127.0.0.1 (and [::1] when it can) on a port the system picks, and
// answers only requests whose Host names that loopback address and port, so
// that a page of another site cannot reach it through a name that resolves
// to 127.0.0.1.
#pragma once

#include <atomic>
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

// A page with one message for the person: a minimal HTML document whose
// body is one paragraph (the message escaped as HTML text).
void MessagePage(Response& res, int status, std::string_view message);

// Answers one request; may run on several threads at once.
using Handler = std::function<void(const Request&, Response&)>;

// A page at an unguessable path that is served once. The address handed to
// a browser shows in the opener's arguments, which every local user can
// read; a second request for it means another program may have read the
// page, and the flow that served it must not go on.
class OneTimePage {
 public:
  // what names the flow in messages ("registration", "login").
  static Result<OneTimePage> New(std::string what);
  // "/" followed by 43 random characters.
  const std::string& Path() const { return path_; }

  enum class Visit { kElsewhere, kFirst, kAgain };
  // Whether req asks for this page, and whether for the first time; safe
  // from several threads. A second request is answered here, and the flow
  // must then end with Reopened().
  Visit Take(const Request& req, Response& res);
  Error Reopened() const;

  OneTimePage(OneTimePage&& other) noexcept
      : path_(std::move(other.path_)),
        what_(std::move(other.what_)),
        served_(other.served_.load()) {}

 private:
  OneTimePage(std::string path, std::string what)
      : path_(std::move(path)), what_(std::move(what)) {}
  std::string path_;
  std::string what_;
  std::atomic<bool> served_ = false;
};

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
