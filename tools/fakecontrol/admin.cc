// The status page, the admin calls and the state as JSON.
#include "platform/text/html.h"
#include "tools/fakecontrol/state.h"

namespace stw::fakecontrol {

// Returns false when the request is none of its calls, which lets Handle try the next handler.
// Handle holds the state's mutex around this call, so the state is read and changed here without
// locking. GET /admin/state never gets this far: Handle answers it earlier.
bool HandleAdmin(FakeControl::State& s, const httplib::Request& req, const json& body,
                 httplib::Response& res) {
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
    return true;
  }
  if (req.method == "POST" && req.path == "/admin/link/approve") {
    // Only a pending link matches, so approving the same code a second time answers 404.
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
    // The values follow the order of BackupRequest's fields, so the closing 0 is run_id: no run
    // has the request yet. The id comes from the counter that agents draw on too, so ids of
    // requests need not be consecutive.
    BackupRequest request{++s.next_id,
                          body.value("target_repo", ""),
                          body.value("requested_by", "admin"),
                          body.value("reason", ""),
                          "pending",
                          0};
    s.requests.push_back(request);
    return Send(res, 201, json{{"id", request.id}});
  }

  return false;
}

// Takes the mutex itself, so Handle calls it before locking. The whole state is read under one
// lock and is therefore consistent across agents, runs and requests.
std::string FakeControl::StateJSON() const {
  std::lock_guard lock(state_->mu);
  json runs = json::array();
  for (const auto& r : state_->runs) {
    json records = json::object();
    for (const auto& [kind, bodies] : r.records) {
      json list = json::array();
      // Records are stored as JSON text and parsed again here so that they nest as values, not as
      // quoted strings. With exceptions off, a malformed body becomes a discarded value and the
      // rest of the state is still reported.
      for (const auto& body : bodies) list.push_back(json::parse(body, nullptr, false));
      records[kind] = list;
    }
    // The completion is null until one has been recorded, which tells a run without one from a run
    // that reported an empty object.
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
  // Tokens are left out of the agents' entries.
  json agents = json::array();
  for (const auto& a : state_->agents) {
    agents.push_back({{"id", a.id}, {"name", a.name}, {"revoked", a.revoked}});
  }
  return json{{"agents", agents}, {"runs", runs}, {"requests", requests}}.dump(2);
}

}  // namespace stw::fakecontrol
