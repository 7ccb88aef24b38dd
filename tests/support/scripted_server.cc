/*
 * Plays back prepared HTTP answers and keeps a record of what was asked. One handler serves GET
 * and POST on every path: under the mutex it stores the request and takes the next answer from
 * that path's queue. Script and Requests lock the same mutex, so a test can call them while the
 * server is answering. The constructor returns once the server is running, and the destructor
 * stops it before joining its thread.
 */
#include "tests/support/scripted_server.h"

#include <httplib.h>

#include <mutex>
#include <thread>

namespace stw::testing {

struct ScriptedServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, std::deque<ScriptedAnswer>> answers;
  std::vector<SeenRequest> seen;
};

ScriptedServer::ScriptedServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  const auto handle = [impl](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(impl->mu);
    SeenRequest seen{req.method, req.path, req.body, {}, req.remote_port};
    // A header sent more than once keeps only its last value here.
    for (const auto& [name, value] : req.headers) seen.headers[name] = value;
    impl->seen.push_back(std::move(seen));
    auto& queue = impl->answers[req.path];
    // The answer is copied, because the pop below may destroy the front of the queue.
    const ScriptedAnswer a =
        queue.empty() ? ScriptedAnswer{404, R"({"code":"NOT_FOUND"})", {}} : queue.front();
    // Keeping the last entry is what makes it repeat: a queue of 503 and 200 answers 503, 200,
    // 200.
    if (queue.size() > 1) queue.pop_front();
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    res.set_content(a.body, "application/json");
  };
  impl->server.set_keep_alive_max_count(100000);  // a client's kept connections stay usable
  impl->server.Get(".*", handle);
  impl->server.Post(".*", handle);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() {
  impl_->server.stop();
  impl_->thread.join();
}

void ScriptedServer::Script(const std::string& path, std::deque<ScriptedAnswer> answers) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = std::move(answers);
}

std::vector<SeenRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::string ScriptedServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

}  // namespace stw::testing
