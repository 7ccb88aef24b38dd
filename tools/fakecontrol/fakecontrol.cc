/*
 * Runs an HTTP server on its own thread and a pool, with scripted faults in front of the real
 * handlers. The dispatcher set up in Routes counts each GET or POST and looks for a fault, then
 * answers from the script or lets Handle carry the call out, whose answer a fault may still
 * replace. Test threads and pool threads share one State under its mu; a second mutex guards the
 * count of carried-out calls that AwaitUntil sleeps on.
 */
#include "tools/fakecontrol/fakecontrol.h"

#include <algorithm>

#include "platform/loopback/bind.h"
#include "tools/fakecontrol/state.h"

namespace stw::fakecontrol {

FakeControl::FakeControl(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

FakeControl::~FakeControl() { Stop(); }

std::string FakeControl::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

int FakeControl::Start(int port) {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = false;
  }
  server_ = std::make_unique<httplib::Server>();
  Routes();
  port_ = loopback::Bind(*server_, "127.0.0.1", port);
  if (port_ <= 0)
    throw std::runtime_error("fakecontrol: cannot bind 127.0.0.1:" + std::to_string(port));
  // A worker sends many records side by side and keeps its connections
  // open: a few threads would queue its requests behind idle connections.
  // They are started here, so that no first request waits for 64 threads
  // to start (long under a sanitizer); the server owns the pool.
  auto* pool = new httplib::ThreadPool(64);
  // Hands out the same pool whenever it is called, so it is good for one listen; each Start makes
  // a new server with a new pool.
  server_->new_task_queue = [pool] { return pool; };
  // listen_after_bind blocks until the server stops, hence the thread. The loop below waits until
  // it runs, because stop() does nothing on a server that is not running yet, and the join in Stop
  // would then hang.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

bool FakeControl::AwaitUntil(const std::function<bool()>& ready) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::unique_lock lock(state_->handled_mu);
  for (;;) {
    // Read before ready() is checked: a call that finishes during the check makes handled differ
    // from seen, so the wait below returns at once instead of missing it.
    const uint64_t seen = state_->handled;
    // ready() runs without this lock, so that the dispatcher can go on counting calls meanwhile.
    lock.unlock();
    if (ready()) return true;
    lock.lock();
    if (!state_->handled_cv.wait_until(lock, until, [&] { return state_->handled != seen; }))
      return false;
  }
}

void FakeControl::Stop() {
  {
    // Set under the mutex that Answer waits with, so a delayed answer cannot miss it; otherwise
    // the join below could sit out the whole delay.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->stop_cv.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

bool FakeControl::ApproveLink(const std::string& user_code) {
  std::lock_guard lock(state_->mu);
  for (auto& [device, link] : state_->links) {
    if (link.user_code == user_code && link.stage == PendingLink::Stage::kPending) {
      link.stage = PendingLink::Stage::kApproved;
      return true;
    }
  }
  return false;
}

bool FakeControl::DenyLink(const std::string& user_code) {
  std::lock_guard lock(state_->mu);
  for (auto& [device, link] : state_->links) {
    if (link.user_code == user_code && link.stage == PendingLink::Stage::kPending) {
      link.stage = PendingLink::Stage::kDenied;
      return true;
    }
  }
  return false;
}

std::string FakeControl::AddAgent(const std::string& name) {
  std::lock_guard lock(state_->mu);
  Agent agent{++state_->next_id, NewAgentToken(), name, name, "", false};
  state_->agents.push_back(agent);
  return agent.token;
}

void FakeControl::RevokeAgent(const std::string& token) {
  std::lock_guard lock(state_->mu);
  for (auto& a : state_->agents) {
    if (a.token == token) a.revoked = true;
  }
}

void FakeControl::TakeOverLease(int64_t run_id) {
  std::lock_guard lock(state_->mu);
  if (RunRecord* r = state_->Run(run_id)) r->taken_over = true;
}

void FakeControl::ExpireLeases() {
  std::lock_guard lock(state_->mu);
  for (auto& [run, expires] : state_->lease_expires) expires = state_->Now();
}

int64_t FakeControl::AddRequest(const std::string& target_repo, const std::string& requested_by,
                                const std::string& reason) {
  std::lock_guard lock(state_->mu);
  BackupRequest request{++state_->next_id, target_repo, requested_by, reason, "pending", 0};
  state_->requests.push_back(request);
  return request.id;
}

void FakeControl::SetSchedule(std::optional<std::string> last_full_run_at,
                              std::optional<std::pair<int64_t, int64_t>> slot,
                              int64_t check_after_seconds) {
  std::lock_guard lock(state_->mu);
  state_->last_full_run_at = std::move(last_full_run_at);
  state_->slot = slot;
  state_->check_after_seconds = check_after_seconds;
}

void FakeControl::AddFault(std::string path_prefix, Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.emplace_back(std::move(path_prefix), std::move(fault));
}

void FakeControl::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

std::vector<RunRecord> FakeControl::Runs() const {
  std::lock_guard lock(state_->mu);
  return state_->runs;
}

std::vector<BackupRequest> FakeControl::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

int FakeControl::ScheduleReads() const {
  std::lock_guard lock(state_->mu);
  return state_->schedule_reads;
}

int FakeControl::Calls(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->calls.find(path);
  return it == state_->calls.end() ? 0 : it->second;
}

int FakeControl::TotalCalls() const {
  std::lock_guard lock(state_->mu);
  int total = 0;
  for (const auto& [path, count] : state_->calls) total += count;
  return total;
}

std::optional<Fault> FakeControl::TakeFault(const httplib::Request& req) {
  std::lock_guard lock(state_->mu);
  ++state_->calls[req.path];
  for (auto& [prefix, f] : state_->faults) {
    // The first match in the order added wins, and a used-up fault stays in the list but is
    // skipped. With times 2 followed by another fault on the same prefix, the first two requests
    // get the first fault and the third gets the second.
    if (!req.path.starts_with(prefix) || !req.path.ends_with(f.path_suffix) || f.times == 0)
      continue;
    if (f.times > 0) --f.times;
    return f;
  }
  return std::nullopt;
}

void FakeControl::Answer(const Fault& fault, httplib::Response& res) const {
  if (fault.delay.count() > 0) {
    std::unique_lock lock(state_->mu);
    state_->stop_cv.wait_for(lock, fault.delay, [this] { return state_->stopping; });
  }
  // Drops whatever Handle has written, headers included, when the fault comes after acting.
  res = httplib::Response();
  res.status = fault.status;
  for (const auto& [name, value] : fault.headers) res.set_header(name, value);
  std::string body = fault.body;
  if (fault.body_size >= 0) {
    // The brackets take two of the bytes: body_size 10 gives eight spaces between them. Sizes 0
    // and 1 give "[]", since the padding cannot go below zero.
    body = "[" + std::string(static_cast<size_t>(std::max<int64_t>(fault.body_size - 2, 0)), ' ') +
           "]";
  }
  res.set_content(body, "application/json");
}

void FakeControl::Routes() {
  const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/v1/") && state_->options.delay_seconds > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(state_->options.delay_seconds));
    const std::optional<Fault> fault = TakeFault(req);
    if (fault && !fault->after_acting) return Answer(*fault, res);
    Handle(req, res);
    {
      // Counted before a late fault is answered, so AwaitUntil can see the call's effect while the
      // client still waits. A request answered by an early fault does not get here.
      std::lock_guard lock(state_->handled_mu);
      ++state_->handled;
    }
    state_->handled_cv.notify_all();
    if (fault) Answer(*fault, res);
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
}

void FakeControl::Handle(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET" && req.path == "/admin/state") {
    res.set_content(StateJSON(), "application/json");
    return;
  }
  State& s = *state_;
  // Held for the whole call, so handlers change the state one at a time. They must not call the
  // public methods that lock mu, as std::mutex is not recursive.
  std::lock_guard lock(s.mu);
  const json body = Body(req);
  // Linking must come before HandleAgent, which answers 401 to any request without a valid token:
  // a client that is still linking has none. The 404 below is thus reached only with a valid
  // token.
  if (HandleAdmin(s, req, body, res) || HandleLinking(s, URL(), req, body, res) ||
      HandleAgent(s, req, body, res))
    return;
  Refuse(res, 404, "NOT_FOUND", "no such call");
}

}  // namespace stw::fakecontrol
