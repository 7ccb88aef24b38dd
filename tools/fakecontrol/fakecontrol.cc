#include "tools/fakecontrol/fakecontrol.h"

#include <httplib.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "platform/text/html.h"
#include "platform/text/rfc3339.h"

namespace stw::fakecontrol {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct Agent {
  int64_t id = 0;
  std::string token, name, hostname, version;
  bool revoked = false;
};

struct PendingLink {
  enum class Stage { kPending, kApproved, kDenied };
  std::string user_code, name, hostname, version;
  Stage stage = Stage::kPending;
  Clock::time_point expires;
};

void Send(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// 204 carries no body at all.
void NoContent(httplib::Response& res) { res.status = 204; }

void Refuse(httplib::Response& res, int status, const std::string& code,
            const std::string& message) {
  Send(res, status, json{{"code", code}, {"message", message}});
}

std::string NewAgentToken() {
  return "stwagnt_" + crypto::Base64URLEncode(*crypto::RandomBytes(32));
}

// The holder's name: the host's visible characters, then the agent.
std::string Holder(const std::string& host, int64_t agent_id) {
  std::string prefix;
  for (const char c : host) {
    if (static_cast<unsigned char>(c) > ' ' && c != ':' && c != 127) prefix += c;
  }
  return (prefix.empty() ? "agent" : prefix.substr(0, 64)) + ":agent-" + std::to_string(agent_id);
}

json Body(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  return body.is_object() ? body : json::object();
}

}  // namespace

struct FakeControl::State {
  mutable std::mutex mu;
  Options options;
  std::vector<Agent> agents;
  std::map<std::string, PendingLink> links;  // by device code
  std::vector<RunRecord> runs;
  std::map<int64_t, Clock::time_point> lease_expires;
  std::map<std::string, int64_t> idempotency;  // key -> run id
  std::vector<BackupRequest> requests;
  std::optional<std::string> last_full_run_at;
  std::optional<std::pair<int64_t, int64_t>> slot;
  int64_t check_after_seconds = 3600;
  std::vector<std::pair<std::string, Fault>> faults;
  int schedule_reads = 0;
  std::map<std::string, int> calls;  // by path
  int64_t next_id = 100;

  const Agent* Caller(const httplib::Request& req) const {
    const std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ")) return nullptr;
    for (const auto& a : agents) {
      if (a.token == auth.substr(7) && !a.revoked) return &a;
    }
    return nullptr;
  }
  RunRecord* Run(int64_t id) {
    for (auto& r : runs) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  bool Held(const RunRecord& r) const {
    return !r.ended && !r.taken_over && Clock::now() < lease_expires.at(r.id);
  }
  json Started(const RunRecord& r) const {
    return json{{"run_id", r.id},
                {"lease",
                 {{"holder", r.holder},
                  {"ttl_seconds", options.ttl_seconds},
                  {"heartbeat_seconds", options.heartbeat_seconds}}},
                {"research", options.research}};
  }
  Clock::time_point LeaseEnd() const {
    return Clock::now() +
           std::chrono::milliseconds(static_cast<int64_t>(options.ttl_seconds * 1000));
  }
  int64_t Pending() const {
    return std::count_if(requests.begin(), requests.end(),
                         [](const BackupRequest& r) { return r.status == "pending"; });
  }
  json ScheduleJSON() const {
    return json{
        {"last_full_run_at", last_full_run_at ? json(*last_full_run_at) : json(nullptr)},
        {"pending_requests", Pending()},
        {"slot", slot ? json{{"minute_of_week", slot->first}, {"interval_minutes", slot->second}}
                      : json(nullptr)},
        {"next_run_at", nullptr},
        {"check_after_seconds", check_after_seconds}};
  }
};

FakeControl::FakeControl(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

FakeControl::~FakeControl() { Stop(); }

std::string FakeControl::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

int FakeControl::Start(int port) {
  server_ = std::make_unique<httplib::Server>();
  // A worker sends many records side by side and keeps its connections
  // open: a few threads would queue its requests behind idle connections.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  Routes();
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                    : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0)
    throw std::runtime_error("fakecontrol: cannot bind 127.0.0.1:" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void FakeControl::Stop() {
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
  for (auto& [run, expires] : state_->lease_expires) expires = Clock::now();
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

std::string FakeControl::StateJSON() const {
  std::lock_guard lock(state_->mu);
  json runs = json::array();
  for (const auto& r : state_->runs) {
    json records = json::object();
    for (const auto& [kind, bodies] : r.records) {
      json list = json::array();
      for (const auto& body : bodies) list.push_back(json::parse(body, nullptr, false));
      records[kind] = list;
    }
    runs.push_back(
        {{"id", r.id},
         {"holder", r.holder},
         {"full", r.full},
         {"host", r.host},
         {"ended", r.ended},
         {"taken_over", r.taken_over},
         {"completion",
          r.completion.empty() ? json(nullptr) : json::parse(r.completion, nullptr, false)},
         {"records", records}});
  }
  json requests = json::array();
  for (const auto& q : state_->requests) {
    requests.push_back(
        {{"id", q.id}, {"target_repo", q.target_repo}, {"status", q.status}, {"run_id", q.run_id}});
  }
  json agents = json::array();
  for (const auto& a : state_->agents) {
    agents.push_back({{"id", a.id}, {"name", a.name}, {"revoked", a.revoked}});
  }
  return json{{"agents", agents}, {"runs", runs}, {"requests", requests}}.dump(2);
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
    if (!req.path.starts_with(prefix) || !req.path.ends_with(f.path_suffix) || f.times == 0)
      continue;
    if (f.times > 0) --f.times;
    return f;
  }
  return std::nullopt;
}

void FakeControl::Answer(const Fault& fault, httplib::Response& res) {
  if (fault.delay.count() > 0) std::this_thread::sleep_for(fault.delay);
  res = httplib::Response();
  res.status = fault.status;
  for (const auto& [name, value] : fault.headers) res.set_header(name, value);
  std::string body = fault.body;
  if (fault.body_size >= 0) {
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
  std::lock_guard lock(s.mu);
  const json body = Body(req);
  int64_t id = 0;
  std::string kind;

  // People and tests: the status page and the admin calls, without a token.
  if (req.method == "GET" && req.path == "/") {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>fakecontrol</title></head><body>\n<h1>fakecontrol</h1>\n<h2>Runs</h2><ul>\n";
    for (const auto& r : s.runs) {
      page += "<li>run " + std::to_string(r.id) + " held by " + text::EscapeHTML(r.holder) +
              (r.ended ? ", ended" : "") + (r.taken_over ? ", taken over" : "") + "</li>\n";
    }
    page += "</ul><h2>Backup requests</h2><ul>\n";
    for (const auto& q : s.requests) {
      page += "<li>" + std::to_string(q.id) + " " + text::EscapeHTML(q.target_repo) + ": " +
              q.status + "</li>\n";
    }
    page +=
        "</ul><p>All state as JSON: <a href=\"/admin/state\">/admin/state</a></p></body></html>\n";
    res.set_content(page, "text/html; charset=utf-8");
    return;
  }
  if (req.method == "POST" && req.path == "/admin/link/approve") {
    for (auto& [device, link] : s.links) {
      if (link.user_code == body.value("user_code", "") &&
          link.stage == PendingLink::Stage::kPending) {
        link.stage = PendingLink::Stage::kApproved;
        return Send(res, 200, json{{"approved", true}});
      }
    }
    return Refuse(res, 404, "NOT_FOUND", "no pending link with that code");
  }
  if (req.method == "POST" && req.path == "/admin/requests") {
    BackupRequest request{++s.next_id,
                          body.value("target_repo", ""),
                          body.value("requested_by", "admin"),
                          body.value("reason", ""),
                          "pending",
                          0};
    s.requests.push_back(request);
    return Send(res, 201, json{{"id", request.id}});
  }

  // The device flow that links a machine, before it has a token.
  if (req.method == "POST" && req.path == "/v1/agent/link") {
    const std::string device = crypto::RandomHex(16);
    const std::string user = "ABCD-" + std::to_string(1000 + s.links.size());
    s.links[device] = {user,
                       body.value("name", ""),
                       body.value("hostname", ""),
                       body.value("version", ""),
                       PendingLink::Stage::kPending,
                       Clock::now() + std::chrono::minutes(10)};
    return Send(res, 200,
                json{{"device_code", device},
                     {"user_code", user},
                     {"verification_uri", URL() + "/link"},
                     {"verification_uri_complete", URL() + "/link?code=" + user},
                     {"expires_in", 600},
                     {"interval", 1}});
  }
  if (req.method == "POST" && req.path == "/v1/agent/link/token") {
    const auto it = s.links.find(body.value("device_code", ""));
    if (it == s.links.end() || Clock::now() >= it->second.expires) {
      return Send(res, 400, json{{"error", "expired_token"}});
    }
    PendingLink& link = it->second;
    if (link.stage == PendingLink::Stage::kDenied) {
      s.links.erase(it);
      return Send(res, 400, json{{"error", "access_denied"}});
    }
    if (link.stage == PendingLink::Stage::kPending) {
      return Send(res, 400, json{{"error", "authorization_pending"}});
    }
    const auto live =
        std::count_if(s.agents.begin(), s.agents.end(), [](const Agent& a) { return !a.revoked; });
    if (live >= s.options.max_agents) {
      return Refuse(res, 409, "TOO_MANY_AGENTS",
                    "the account has " + std::to_string(live) + " of " +
                        std::to_string(s.options.max_agents) + " agents");
    }
    Agent agent{++s.next_id, NewAgentToken(), link.name, link.hostname, link.version, false};
    s.agents.push_back(agent);
    s.links.erase(it);
    return Send(res, 200,
                json{{"agent_token", agent.token},
                     {"agent_id", agent.id},
                     {"account", {{"id", 1}, {"login", s.options.login}}},
                     {"control_plane", URL()}});
  }

  const Agent* caller = s.Caller(req);
  if (caller == nullptr) {
    return Refuse(res, 401, "UNAUTHORIZED", "the agent token is not valid");
  }

  if (req.method == "POST" && req.path == "/v1/runs") {
    const std::string key = req.get_header_value("Idempotency-Key");
    if (const auto again = s.idempotency.find(key); !key.empty() && again != s.idempotency.end()) {
      return Send(res, 200, s.Started(*s.Run(again->second)));
    }
    for (const auto& r : s.runs) {
      if (s.Held(r)) {
        return Send(res, 409,
                    json{{"error",
                          {{"code", "LEASE_HELD"},
                           {"message", "another run holds the lease"},
                           {"details", {{"holder", r.holder}}}}}});
      }
    }
    RunRecord run;
    run.id = ++s.next_id;
    run.agent_id = caller->id;
    run.host = body.value("host", "");
    run.worker_version = body.value("worker_version", "");
    run.full = body.value("full", false);
    run.holder = Holder(run.host, caller->id);
    s.runs.push_back(run);
    s.lease_expires[run.id] = s.LeaseEnd();
    if (!key.empty()) s.idempotency[key] = run.id;
    return Send(res, 200, s.Started(run));
  }
  if (RE2::FullMatch(req.path, R"(/v1/runs/(\d+)/(\w+))", &id, &kind) && req.method == "POST") {
    RunRecord* run = s.Run(id);
    if (run == nullptr || run->agent_id != caller->id) {
      return Refuse(res, 404, "NOT_FOUND", "no such run");
    }
    if (!s.Held(*run)) {
      return Refuse(res, 409, "RUN_NOT_HELD", "this machine no longer holds the run");
    }
    if (kind == "heartbeat") {
      s.lease_expires[id] = s.LeaseEnd();
      return Send(res, 200, json::object());
    }
    if (kind == "complete") {
      run->completion = body.dump();
      run->ended = true;
      // Only a full run that completed without an error moves the schedule.
      if (run->full && (!body.contains("error") || body["error"].is_null()))
        s.last_full_run_at =
            text::FormatRFC3339(std::chrono::system_clock::now(), text::Zone::kUTC);
      return NoContent(res);
    }
    // A batch of results sent again under its key is taken once.
    if (const std::string key = req.get_header_value("Idempotency-Key");
        kind == "results" && !key.empty() && !run->result_keys.insert(key).second) {
      return NoContent(res);
    }
    if (kind == "logs" || kind == "progress" || kind == "results" || kind == "research" ||
        kind == "snapshot") {
      run->records[kind].push_back(body.dump());
      return NoContent(res);
    }
    return Refuse(res, 404, "NOT_FOUND", "no such call");
  }
  if (req.method == "GET" && req.path == "/v1/schedule") {
    const std::string answer = s.ScheduleJSON().dump();
    const std::string etag = "\"" + crypto::Sha256Hex(answer).substr(0, 16) + "\"";
    res.set_header("ETag", etag);
    if (req.get_header_value("If-None-Match") == etag) {
      res.status = 304;
      return;
    }
    ++s.schedule_reads;
    res.status = 200;
    res.set_content(answer, "application/json");
    return;
  }
  if (req.method == "POST" && req.path == "/v1/requests/fail-interrupted") {
    int64_t failed = 0;
    for (auto& q : s.requests) {
      const RunRecord* run = s.Run(q.run_id);
      if (q.status == "claimed" && run != nullptr && !s.Held(*run)) {
        q.status = "failed";
        ++failed;
      }
    }
    return Send(res, 200, json{{"failed", failed}});
  }
  if (req.method == "POST" &&
      (req.path == "/v1/requests/claim" || req.path == "/v1/requests/finish")) {
    RunRecord* run = s.Run(body.value("run_id", int64_t{0}));
    if (run == nullptr || run->agent_id != caller->id || !s.Held(*run)) {
      return Refuse(res, 409, "RUN_NOT_HELD", "this machine no longer holds the run");
    }
    if (req.path == "/v1/requests/claim") {
      json claimed = json::array();
      for (auto& q : s.requests) {
        if (q.status != "pending") continue;
        q.status = "claimed";
        q.run_id = run->id;
        claimed.push_back({{"id", q.id},
                           {"target_repo", q.target_repo},
                           {"requested_by", q.requested_by},
                           {"reason", q.reason}});
      }
      return Send(res, 200, json{{"requests", claimed}});
    }
    const auto mark = [&](const char* list, const char* status) {
      for (const auto& done : body.value(list, json::array())) {
        for (auto& q : s.requests) {
          if (done.is_number_integer() && q.id == done.get<int64_t>() && q.run_id == run->id)
            q.status = status;
        }
      }
    };
    mark("done", "done");
    mark("failed", "failed");
    return NoContent(res);
  }
  Refuse(res, 404, "NOT_FOUND", "no such call");
}

}  // namespace stw::fakecontrol
