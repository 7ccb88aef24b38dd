#include "services/stowline-worker/coordination/linked.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace stw::coordination {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using controlclient::JSON;
using stw::testing::ReadFile;
using stw::testing::ScriptedAnswer;
using stw::testing::ScriptedServer;
using stw::testing::TempDir;

struct Fixture {
  ScriptedServer cp;
  TempDir dir;
  std::ostringstream log_out;
  std::unique_ptr<Linked> linked;

  explicit Fixture(std::string host = "host-a") {
    auto client = controlclient::Client::New(
        {.Address = cp.URL(), .Token = "stwagnt_t", .Backoff = 5ms, .MaxBackoff = 10ms});
    LinkedOptions opts;
    opts.Version = "1.2.3";
    opts.Host = std::move(host);
    opts.RetryBudget = 200ms;
    opts.ScheduleFile = (dir / "schedule.json").string();
    opts.ScheduleKey = "agent:https://cp.example";
    opts.Log = logging::Logger(logging::Level::kInfo, &log_out);
    linked = std::make_unique<Linked>(*client, opts);
  }
  static std::string Started(int64_t run_id, double ttl, double heartbeat) {
    return JSON{
        {"run_id", run_id},
        {"lease",
         {{"holder", "host-a:agent-7"}, {"ttl_seconds", ttl}, {"heartbeat_seconds", heartbeat}}},
        {"research", true}}
        .dump();
  }
  size_t Count(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : cp.Requests()) n += r.path == path ? 1 : 0;
    return n;
  }
};

TEST(LinkedTest, StartingARunDerivesTheLeaseTimes) {
  struct Case {
    double ttl, heartbeat;
    std::chrono::nanoseconds beat, call, give_up;
  };
  for (const Case& c : {Case{60, 20, 15s, 7500ms, 30s}, Case{600, 60, 60s, 15s, 510s}}) {
    Fixture f;
    f.cp.Script("/v1/runs", {{200, Fixture::Started(42, c.ttl, c.heartbeat)}});
    auto acquired = f.linked->Acquire(Background(), "backup-run", true);
    ASSERT_TRUE(acquired.has_value()) << acquired.error().Message();
    ASSERT_NE(acquired->lease, nullptr);
    const LeaseOptions& opts = acquired->lease->Options();
    EXPECT_EQ(opts.Heartbeat, c.beat);
    EXPECT_EQ(opts.CallTimeout, c.call);
    EXPECT_EQ(opts.giveUpAfter(), c.give_up);
    EXPECT_EQ(acquired->holder, "host-a:agent-7");
    const auto seen = f.cp.Requests().at(0);
    EXPECT_EQ(seen.body, R"({"full":true,"worker_version":"1.2.3","host":"host-a"})");
    EXPECT_EQ(seen.headers.at("Idempotency-Key").size(), 43u);
    EXPECT_TRUE(f.linked->Reported(42).Research());
  }
}

TEST(LinkedTest, InvalidStartsAndHeldLeases) {
  for (const std::string& answer :
       {Fixture::Started(42, 60, 60), Fixture::Started(42, 60, 0), Fixture::Started(0, 60, 20)}) {
    Fixture f;
    f.cp.Script("/v1/runs", {{200, answer}});
    EXPECT_EQ(
        f.linked->Acquire(Background(), "", false).error().Message(),
        "control: start the run: controlplane: unexpected answer: no run id or an invalid lease");
  }
  Fixture f;
  f.cp.Script("/v1/runs", {{409, R"({"code":"LEASE_HELD"})"}});
  auto held = f.linked->Acquire(Background(), "", false);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->lease, nullptr);
  EXPECT_EQ(held->holder, "another run");
  EXPECT_THAT(f.log_out.str(), Not(HasSubstr("a run of this host")));
  f.cp.Script("/v1/runs",
              {{409, R"({"error":{"code":"LEASE_HELD","details":{"holder":"host-a:agent-3"}}})"}});
  held = f.linked->Acquire(Background(), "", false);
  EXPECT_EQ(held->holder, "host-a:agent-3");
  EXPECT_THAT(
      f.log_out.str(),
      HasSubstr(
          R"("msg":"Linked: a run of this host holds the lease; with a control plane older than this worker it can be this start's own first attempt")"));
  f.cp.Script("/v1/runs", {{401, R"({"code":"UNAUTHORIZED","message":"revoked"})"}});
  EXPECT_EQ(
      f.linked->Acquire(Background(), "", false).error().Message(),
      "control: start the run: controlplane: HTTP 401 UNAUTHORIZED: revoked (the control plane does not accept this machine's agent token: it was revoked, or the account was disabled; run 'stowline-worker link' again)");
}

TEST(LinkedTest, HolderPrefixes) {
  EXPECT_EQ(HolderHost("  my host:1 "), "myhost1");
  EXPECT_EQ(HolderHost(""), "agent");
  EXPECT_EQ(HolderHost(std::string(100, 'a')), std::string(64, 'a'));
  EXPECT_EQ(HolderHost("h\xff"), "h\uFFFD");
}

TEST(LinkedTest, ARunNoLongerHeldIsRefusedHereAndWarnedOnce) {
  Fixture f;
  f.cp.Script("/v1/runs", {{200, Fixture::Started(42, 600, 60)}});
  f.cp.Script("/v1/requests/claim", {{409, R"({"code":"RUN_NOT_HELD"})"}});
  auto acquired = f.linked->Acquire(Background(), "", true);
  ASSERT_TRUE(acquired.has_value());
  auto claimed = f.linked->Claim(Background(), 42);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_TRUE(Is(claimed.error(), ErrNoLongerHeld));
  EXPECT_EQ(
      claimed.error().Message(),
      "control: claim backup requests: this machine no longer holds the run: controlplane: HTTP 409 RUN_NOT_HELD");
  const size_t sent = f.cp.Requests().size();
  EXPECT_EQ(f.linked->Finish(Background(), 42, {1}, {}).error().Message(),
            "control: finish backup requests: this machine no longer holds the run");
  EXPECT_EQ(f.linked->FailInterrupted(Background()).error().Message(),
            "control: fail interrupted backup requests: this machine no longer holds the run");
  EXPECT_EQ(f.cp.Requests().size(), sent);  // nothing sent
  const std::string log = f.log_out.str();
  EXPECT_EQ(log.find("Linked: another machine took over"),
            log.rfind("Linked: another machine took over"));
  // Released quietly: the run is not this machine's to complete.
  EXPECT_TRUE(acquired->lease->Release(Background()).has_value());
  EXPECT_EQ(f.Count("/v1/runs/42/complete"), 0u);
}

TEST(LinkedTest, RequestsAndReleases) {
  Fixture f;
  f.cp.Script("/v1/runs", {{200, Fixture::Started(42, 600, 60)}});
  f.cp.Script(
      "/v1/requests/claim",
      {{200,
        R"({"requests":[{"id":5,"target_repo":"Octo/Tools","requested_by":"ann\u0007","reason":"before a release"}]})"}});
  f.cp.Script("/v1/requests/fail-interrupted", {{200, R"({"failed":2})"}});
  f.cp.Script("/v1/requests/finish", {{204, ""}});
  f.cp.Script("/v1/runs/42/complete", {{204, ""}});
  auto acquired = f.linked->Acquire(Background(), "", true);
  ASSERT_TRUE(acquired.has_value());
  EXPECT_EQ(*f.linked->FailInterrupted(Background()), 2);
  auto claimed = f.linked->Claim(Background(), 42);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ((*claimed)[0].TargetRepo, "octo/tools");
  EXPECT_EQ((*claimed)[0].RequestedBy, "ann");
  ASSERT_TRUE(f.linked->Finish(Background(), 42, {}, {}).has_value());
  EXPECT_EQ(f.cp.Requests().back().body, R"({"run_id":42,"done":[],"failed":[]})");

  // Without a recorded completion, Release records one.
  ASSERT_TRUE(acquired->lease->Release(Background()).has_value());
  ASSERT_EQ(f.Count("/v1/runs/42/complete"), 1u);
  EXPECT_EQ(
      f.cp.Requests().back().body,
      R"({"summary":{"total":0,"successful":0,"failed":0,"skipped":0},"duration_ms":0,"error":"the worker ended the run without recording its completion"})");

  // After a recorded completion, Release sends nothing more.
  Fixture g;
  g.cp.Script("/v1/runs", {{200, Fixture::Started(43, 600, 60)}});
  g.cp.Script("/v1/runs/43/complete", {{204, ""}});
  auto second = g.linked->Acquire(Background(), "", true);
  ASSERT_TRUE(second.has_value());
  Completion done;
  done.Summary = {3, 2, 1, 0};
  ASSERT_TRUE(g.linked->Reported(43).Complete(Background(), 0s, done).has_value());
  ASSERT_TRUE(second->lease->Release(Background()).has_value());
  EXPECT_EQ(g.Count("/v1/runs/43/complete"), 1u);
}

TEST(LinkedTest, TheScheduleIsKeptWithItsEntityTag) {
  Fixture f;
  const std::string fresh =
      R"({"last_full_run_at":"2026-12-01T10:00:00Z","pending_requests":1,"slot":{"minute_of_week":600,"interval_minutes":10080},"next_run_at":null,"check_after_seconds":3600})";
  // A schedule kept for another link is ignored without a warning.
  f.dir.Write(
      "schedule.json",
      R"({"link":"agent:https://other.example","etag":"\"old\"","schedule":{"pending_requests":0}})");
  f.cp.Script("/v1/schedule", {{200, fresh, {{"ETag", "\"v1\""}}},
                               {304, "", {{"ETag", "\"v1\""}}},
                               {200, R"({"pending_requests":3})"},
                               {200, R"({"pending_requests":-1})", {{"ETag", "\"v9\""}}}});
  auto first = f.linked->GetSchedule(Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->PendingRequests, 1);
  ASSERT_TRUE(first->Slot.has_value());
  EXPECT_EQ(first->Slot->MinuteOfWeek, 600);
  EXPECT_THAT(f.log_out.str(), Not(HasSubstr("kept schedule")));
  EXPECT_EQ(f.cp.Requests().back().headers.count("If-None-Match"), 0u);
  const std::string kept = ReadFile(f.dir / "schedule.json");
  EXPECT_TRUE(kept.starts_with(
      R"({"link":"agent:https://cp.example","etag":"\"v1\"","schedule":{"last_full_run_at":"2026-12-01T10:00:00Z","pending_requests":1,)"))
      << kept;

  // Unchanged: a 304 answers from the kept file, which stays as it was.
  auto second = f.linked->GetSchedule(Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->PendingRequests, 1);
  EXPECT_EQ(f.cp.Requests().back().headers.at("If-None-Match"), "\"v1\"");
  EXPECT_EQ(ReadFile(f.dir / "schedule.json"), kept);
  // An answer without an entity tag leaves the kept file in place.
  EXPECT_EQ(*f.linked->PendingRequests(Background()), 3);
  EXPECT_EQ(ReadFile(f.dir / "schedule.json"), kept);
  // A negative count fails and is not kept.
  EXPECT_EQ(
      f.linked->GetSchedule(Background()).error().Message(),
      "control: read the schedule: controlplane: unexpected answer: negative pending_requests");
  EXPECT_EQ(ReadFile(f.dir / "schedule.json"), kept);

  // A damaged kept file is reported and a whole answer asked for.
  Fixture g;
  g.dir.Write("schedule.json", "{x");
  g.cp.Script("/v1/schedule", {{200, R"({"pending_requests":0})", {{"ETag", "\"v2\""}}}});
  ASSERT_TRUE(g.linked->GetSchedule(Background()).has_value());
  EXPECT_THAT(
      g.log_out.str(),
      HasSubstr(
          "Linked: the kept schedule cannot be used; asking the control plane for a whole answer"));
  EXPECT_THAT(ReadFile(g.dir / "schedule.json"), HasSubstr(R"("etag":"\"v2\"")"));
}

}  // namespace
}  // namespace stw::coordination
