// The fake control plane's shared state and the pieces its handlers share
// (private to fakecontrol).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/fakecontrol/fakecontrol.h"

namespace stw::fakecontrol {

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

// The answers; each returns true, so that a handler can return one.
bool Send(httplib::Response& res, int status, const json& body);
// 204 carries no body at all.
bool NoContent(httplib::Response& res);
bool Refuse(httplib::Response& res, int status, const std::string& code,
            const std::string& message);
std::string NewAgentToken();
// The holder's name: the host's visible characters, then the agent.
std::string Holder(const std::string& host, int64_t agent_id);
// The request's JSON object, or an empty one.
json Body(const httplib::Request& req);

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
  bool stopping = false;  // ends scripted delays
  std::condition_variable stop_cv;
  // Counts the calls carried out, for AwaitUntil.
  std::mutex handled_mu;
  std::condition_variable handled_cv;
  uint64_t handled = 0;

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
  Clock::time_point Now() const { return options.clock ? options.clock->Now() : Clock::now(); }
  bool Held(const RunRecord& r) const {
    return !r.ended && !r.taken_over && Now() < lease_expires.at(r.id);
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
    return Now() + std::chrono::milliseconds(static_cast<int64_t>(options.ttl_seconds * 1000));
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

// The handlers by job, each with the state locked; true when the request
// was theirs. People's pages and the admin calls, without a token:
bool HandleAdmin(FakeControl::State& s, const httplib::Request& req, const json& body,
                 httplib::Response& res);
// The device flow that links a machine, before it has a token (url: the
// fake's own address).
bool HandleLinking(FakeControl::State& s, const std::string& url, const httplib::Request& req,
                   const json& body, httplib::Response& res);
// The agent's calls: runs and their records, the schedule, the requests.
bool HandleAgent(FakeControl::State& s, const httplib::Request& req, const json& body,
                 httplib::Response& res);

}  // namespace stw::fakecontrol
