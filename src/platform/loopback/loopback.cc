#include "platform/loopback/loopback.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/loopback/bind.h"

namespace stw::loopback {
namespace {

using namespace std::chrono_literals;

// How long one read of a request may wait for data.
constexpr time_t kReadTimeoutSeconds = 5;
// Connections answered at once: slow or idle ones that other local programs
// open must not keep the person's browser from being answered.
constexpr size_t kConnections = 64;
// How long Close waits for a listener to stop.
constexpr auto kCloseTimeout = 3s;
constexpr size_t kMaxBody = 1 << 20;

}  // namespace

// What the request threads read: fixed before the first request is
// accepted, and kept alive by every listener, so a request that ends after
// Close never reads a freed server.
struct Server::Shared {
  std::string hosts[3];
  Handler handler;
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;  // handler calls under way
  bool closed = false;
};

struct Server::Listener {
  httplib::Server server;
  std::thread thread;
  std::promise<void> stopped;
};

std::string Request::Param(const std::string& name) const {
  const auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

Result<std::unique_ptr<Server>> Server::Listen(Handler handler) {
  std::unique_ptr<Server> self(new Server());
  auto shared = std::make_shared<Server::Shared>();
  shared->handler = std::move(handler);
  // Only requests that name this server's own loopback address, once, get
  // through.
  auto guarded = [shared](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const auto& hosts = shared->hosts;
    if (req.get_header_value_count("Host") != 1 ||
        std::find(std::begin(hosts), std::end(hosts), host) == std::end(hosts)) {
      res.status = 403;
      res.set_content("forbidden", "text/plain; charset=utf-8");
      return;
    }
    {
      std::lock_guard lock(shared->mu);
      if (shared->closed) {
        res.status = 503;
        res.set_content("closed", "text/plain; charset=utf-8");
        return;
      }
      ++shared->active;
    }
    Request request{req.method, req.path, {}, req.body};
    for (const auto& [key, value] : req.params) request.query.emplace(key, value);
    Response response;
    response.headers = {{"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}};
    shared->handler(request, response);
    res.status = response.status;
    for (const auto& [name, value] : response.headers) res.set_header(name, value);
    res.set_content(response.body, response.content_type);
    std::lock_guard lock(shared->mu);
    if (--shared->active == 0) shared->idle.notify_all();
  };
  const auto configure = [&guarded](httplib::Server& server) {
    server.new_task_queue = [] { return new httplib::ThreadPool(kConnections); };
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_keep_alive_max_count(1);
    server.set_payload_max_length(kMaxBody);
    server.Get(".*", guarded);
    server.Post(".*", guarded);
  };

  auto v4 = std::make_shared<Listener>();
  configure(v4->server);
  self->port_ = Bind(v4->server, "127.0.0.1");
  if (self->port_ <= 0) return Fail(Errorf("listen on 127.0.0.1: no port could be bound"));
  const std::string port = std::to_string(self->port_);
  shared->hosts[0] = "127.0.0.1:" + port;
  shared->hosts[1] = "localhost:" + port;
  shared->hosts[2] = "[::1]:" + port;
  self->listeners_.push_back(std::move(v4));
  auto v6 = std::make_shared<Listener>();
  configure(v6->server);
  if (Bind(v6->server, "::1", self->port_) > 0) self->listeners_.push_back(std::move(v6));
  self->shared_ = shared;

  for (auto& listener : self->listeners_) {
    // The thread owns its listener too: one that Close gives up on lives
    // until its last request ends.
    listener->thread = std::thread([l = listener] {
      l->server.listen_after_bind();
      l->stopped.set_value();
    });
    // Close only reaches a server whose accept loop has started.
    while (!listener->server.is_running()) std::this_thread::sleep_for(1ms);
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
  if (shared_) {
    std::unique_lock lock(shared_->mu);
    shared_->closed = true;
    shared_->idle.wait(lock, [this] { return shared_->active == 0; });
  }
  for (auto& listener : listeners_) {
    listener->server.stop();
    if (listener->stopped.get_future().wait_for(kCloseTimeout) == std::future_status::ready) {
      listener->thread.join();
    } else {
      // A connection that sends nothing holds a worker until its read
      // times out; the listener's own thread keeps it until then.
      listener->thread.detach();
    }
  }
  listeners_.clear();
}

}  // namespace stw::loopback
