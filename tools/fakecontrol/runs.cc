/*
 * Answers the calls a worker makes with its agent token: starting, renewing and ending runs,
 * reporting records, reading the schedule and working off backup requests. A run is the centre of
 * it: starting one takes the single lease, and reports, claims and finishes are accepted only from
 * the agent that started the run and while it is still held. It works on the shared state with the
 * caller's lock held, and returns false for a path it does not know.
 */
#include <re2/re2.h>

#include "platform/crypto/crypto.h"
#include "platform/text/rfc3339.h"
#include "tools/fakecontrol/state.h"

namespace stw::fakecontrol {

bool HandleAgent(FakeControl::State& s, const httplib::Request& req, const json& body,
                 httplib::Response& res) {
  const Agent* caller = s.Caller(req);
  if (caller == nullptr) {
    Refuse(res, 401, "UNAUTHORIZED", "the agent token is not valid");
    return true;
  }
  int64_t id = 0;
  std::string kind;
  if (req.method == "POST" && req.path == "/v1/runs") {
    const std::string key = req.get_header_value("Idempotency-Key");
    // Looked up before the lease check: a start sent again under its key gets the same run back,
    // where the check below would refuse it because of its own lease.
    if (const auto again = s.idempotency.find(key); !key.empty() && again != s.idempotency.end()) {
      return Send(res, 200, s.Started(*s.Run(again->second)));
    }
    for (const auto& r : s.runs) {
      if (s.Held(r)) {
        // Built by hand because it names the holder in details, which the flat code and message of
        // Refuse have no room for.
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
  // Splits "/v1/runs/12/results" into id 12 and kind "results". A number too large for int64_t
  // does not match.
  if (RE2::FullMatch(req.path, R"(/v1/runs/(\d+)/(\w+))", &id, &kind) && req.method == "POST") {
    RunRecord* run = s.Run(id);
    // Another agent's run is answered like one that does not exist.
    if (run == nullptr || run->agent_id != caller->id) {
      return Refuse(res, 404, "NOT_FOUND", "no such run");
    }
    // Checked before the kind, so a heartbeat that comes too late cannot revive a lost lease.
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
      // The insert in the condition both tests and remembers the key: the first batch goes on to
      // be recorded, a repeat stops here. Batches without a key are recorded each time.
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
    // Derived from the answer itself, so the tag changes when the schedule's content does and
    // stays the same otherwise.
    const std::string etag = "\"" + crypto::Sha256Hex(answer).substr(0, 16) + "\"";
    res.set_header("ETag", etag);
    if (req.get_header_value("If-None-Match") == etag) {
      res.status = 304;
      return true;
    }
    ++s.schedule_reads;
    res.status = 200;
    res.set_content(answer, "application/json");
    return true;
  }
  if (req.method == "POST" && req.path == "/v1/requests/fail-interrupted") {
    int64_t failed = 0;
    for (auto& q : s.requests) {
      const RunRecord* run = s.Run(q.run_id);
      // Only claimed requests whose run has lost its lease are failed; those of a run still held
      // are left to it.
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
        // A claim takes all pending requests at once, so claiming again returns just those added
        // since.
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
          // Ids that are not integers, are unknown or belong to another run are passed over
          // without an error. An id in both lists ends as failed, since that list is applied last.
          if (done.is_number_integer() && q.id == done.get<int64_t>() && q.run_id == run->id)
            q.status = status;
        }
      }
    };
    mark("done", "done");
    mark("failed", "failed");
    return NoContent(res);
  }
  return false;
}

}  // namespace stw::fakecontrol
