#include "services/stowline-worker/internal/loopback/loopback.h"

#include <httplib.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/text/html.h"

namespace stw::loopback {
namespace {

using namespace std::chrono_literals;

// How long a request's headers may take to arrive.
constexpr time_t kReadTimeoutSeconds = 10;
// How long Close waits for the requests being answered.
constexpr auto kCloseTimeout = 3s;
constexpr size_t kMaxBody = 1 << 20;

}  // namespace

struct Server::Listener {
  httplib::Server server;
  std::thread thread;
  std::promise<void> stopped;
};

void MessagePage(Response& res, int status, std::string_view message) {
  res.status = status;
  res.content_type = "text/html; charset=utf-8";
  res.body =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>stowline</title></head>\n<body>\n<p>" +
      text::EscapeHTML(message) + "</p>\n</body>\n</html>\n";
}

std::string Request::Param(const std::string& name) const {
  const auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

Result<std::unique_ptr<Server>> Server::Listen(Handler handler) {
  std::unique_ptr<Server> self(new Server());
  Server* raw = self.get();
  // Only requests that name this server's own loopback address get through.
  auto guarded = [raw, handler = std::move(handler)](const httplib::Request& req,
                                                     httplib::Response& res) {
    const std::string port = std::to_string(raw->port_);
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port && host != "[::1]:" + port) {
      res.status = 403;
      res.set_content("forbidden", "text/plain; charset=utf-8");
      return;
    }
    Request request{req.method, req.path, {}, req.body};
    for (const auto& [key, value] : req.params) request.query.emplace(key, value);
    Response response;
    response.headers = {{"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}};
    handler(request, response);
    res.status = response.status;
    for (const auto& [name, value] : response.headers) res.set_header(name, value);
    res.set_content(response.body, response.content_type);
  };
  const auto configure = [&guarded](httplib::Server& server) {
    // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let another
    // process bind the same port.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_keep_alive_max_count(1);
    server.set_payload_max_length(kMaxBody);
    server.Get(".*", guarded);
    server.Post(".*", guarded);
  };

  auto v4 = std::make_unique<Listener>();
  configure(v4->server);
  self->port_ = v4->server.bind_to_any_port("127.0.0.1");
  if (self->port_ <= 0) return Fail(Errorf("listen on 127.0.0.1: no port could be bound"));
  self->listeners_.push_back(std::move(v4));
  auto v6 = std::make_unique<Listener>();
  configure(v6->server);
  if (v6->server.bind_to_port("::1", self->port_)) self->listeners_.push_back(std::move(v6));

  for (auto& listener : self->listeners_) {
    Listener* l = listener.get();
    l->thread = std::thread([l] {
      l->server.listen_after_bind();
      l->stopped.set_value();
    });
    // Close only reaches a server whose accept loop has started.
    while (!l->server.is_running()) std::this_thread::sleep_for(1ms);
  }
  return self;
}

Server::~Server() { Close(); }

std::string Server::URL(std::string_view host, std::string_view path) const {
  const std::string shown =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return "http://" + shown + ":" + std::to_string(port_) + std::string(path);
}

void Server::Close() {
  for (auto& listener : listeners_) {
    listener->server.stop();
    if (listener->stopped.get_future().wait_for(kCloseTimeout) == std::future_status::ready) {
      listener->thread.join();
    } else {
      // A connection that sends nothing holds a worker until its read
      // times out; the listener is left to it rather than waited for.
      listener->thread.detach();
      (void)listener.release();
    }
  }
  listeners_.clear();
}

}  // namespace stw::loopback
