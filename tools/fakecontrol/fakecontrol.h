// A control plane for tests, the demo and benchmarks: every call the worker
// makes, with real state (agents linked through a device flow that an admin
// call approves, runs whose leases expire without heartbeats, the schedule
// with its entity tag, backup requests), everything reported kept for
// reading back, and misbehaviour scriptable per route.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/clock.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace stw::fakecontrol {

// A scripted answer for requests whose path starts with a prefix.
struct Fault {
  int status = 503;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Retry-After
  std::string body = R"({"code":"UNAVAILABLE","message":"scripted failure"})";
  std::chrono::milliseconds delay{0};  // cut short when the fake stops
  int64_t body_size = -1;              // >= 0: a JSON array padded to this many bytes
  int times = -1;                      // how many requests it answers; -1: every one
  // The call is carried out first and only its answer replaced: a failure
  // after the control plane acted.
  bool after_acting = false;
  // Only paths that also end with this (e.g. "/results" under "/v1/runs/").
  std::string path_suffix;
};

struct RunRecord {
  int64_t id = 0;
  int64_t agent_id = 0;
  std::string holder;
  bool full = false;
  std::string host, worker_version;
  bool ended = false;
  bool taken_over = false;                                  // another holder took the lease
  std::string completion;                                   // the completion's JSON, once recorded
  std::map<std::string, std::vector<std::string>> records;  // kind -> JSON bodies
  std::set<std::string> result_keys;                        // idempotency keys of the results taken
};

struct BackupRequest {
  int64_t id = 0;
  std::string target_repo, requested_by, reason;
  std::string status = "pending";  // pending, claimed, done, failed
  int64_t run_id = 0;
};

struct Options {
  std::string login = "octo";  // the account's login
  int max_agents = 5;
  double ttl_seconds = 600;
  double heartbeat_seconds = 60;
  bool research = false;
  // How long every call of the worker (under /v1/) waits for its answer.
  double delay_seconds = 0;
  // The time leases expire on; null: the machine's.
  std::shared_ptr<const stw::Clock> clock;
};

class FakeControl {
 public:
  explicit FakeControl(Options options = {});
  ~FakeControl();
  FakeControl(const FakeControl&) = delete;
  FakeControl& operator=(const FakeControl&) = delete;

  // Serves on 127.0.0.1 (port 0: any free port); returns the port.
  int Start(int port = 0);
  void Stop();
  std::string URL() const;  // http://127.0.0.1:<port>

  // The device flow: approves or denies the pending link with this user
  // code; false when there is none.
  bool ApproveLink(const std::string& user_code);
  bool DenyLink(const std::string& user_code);
  // An agent token the account accepts at once, as an approved link gives.
  std::string AddAgent(const std::string& name);
  void RevokeAgent(const std::string& token);

  // Another holder takes the run's lease: every later call for it is
  // refused with RUN_NOT_HELD.
  void TakeOverLease(int64_t run_id);
  // Every lease ends now, as when its holder stopped renewing it long ago.
  void ExpireLeases();
  int64_t AddRequest(const std::string& target_repo, const std::string& requested_by,
                     const std::string& reason);
  void SetSchedule(std::optional<std::string> last_full_run_at,
                   std::optional<std::pair<int64_t, int64_t>> slot, int64_t check_after_seconds);

  void AddFault(std::string path_prefix, Fault fault);
  void ClearFaults();

  std::vector<RunRecord> Runs() const;
  std::vector<BackupRequest> Requests() const;
  // Everything as JSON, as GET /admin/state answers it.
  std::string StateJSON() const;
  int ScheduleReads() const;                 // how many schedule answers had a body
  int Calls(const std::string& path) const;  // requests to path, faults included
  int TotalCalls() const;                    // requests to any path
  // Waits until ready() holds, checking it again after each call the fake
  // has carried out; false when it still does not after a minute.
  [[nodiscard]] bool AwaitUntil(const std::function<bool()>& ready) const;

  struct State;

 private:
  void Routes();
  void Handle(const httplib::Request& req, httplib::Response& res);
  // The fault for this request, if one applies (and counts it).
  std::optional<Fault> TakeFault(const httplib::Request& req);
  void Answer(const Fault& fault, httplib::Response& res) const;

  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<State> state_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace stw::fakecontrol
