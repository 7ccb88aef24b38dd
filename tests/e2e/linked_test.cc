// A linked machine end to end: link through the control plane's device
// flow, runs that follow the schedule and serve backup requests under the
// run lease, and what the control plane received, read back record by
// record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/text/rfc3339.h"
#include "tests/e2e/local_backup.h"
#include "tools/fakecontrol/fakecontrol.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;

using namespace std::chrono_literals;
using json = nlohmann::json;

class LinkedTest : public LocalBackupTest {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    control_.Start();
    // Clones that take a while, so that a run can be interfered with.
    dir_.Script("slow-bin/git",
                "for a in \"$@\"; do [ \"$a\" = clone ] && touch \"$STW_TEST_CLONING\" && "
                "sleep \"${STW_TEST_CLONE_DELAY:-0}\"; done\nexec /usr/bin/git \"$@\"");
  }

  // The worker of a machine whose configuration (logins, state, archives)
  // lives under dir_/<machine>.
  Outcome On(const std::string& machine, std::vector<std::string> args,
             std::vector<std::string> extra = {}, std::function<void(int)> on_start = nullptr) {
    fs::create_directories(dir_ / machine / "archives");
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (dir_ / machine / "config").string(),
                                    "DB_PATH=" + (dir_ / machine / "app.db").string(),
                                    "BACKUP_LOCAL_DIR=" + (dir_ / machine / "archives").string(),
                                    "BACKUP_CONCURRENCY=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return Worker(std::move(args), env, std::move(on_start));
  }

  // A run whose every clone takes delay.
  Outcome Slow(const std::string& machine, std::vector<std::string> args, int delay_seconds,
               std::function<void(int)> on_start) {
    return On(machine, std::move(args),
              {"PATH=" + (dir_ / "slow-bin").string() + ":" + std::getenv("PATH"),
               "STW_TEST_CLONE_DELAY=" + std::to_string(delay_seconds),
               "STW_TEST_CLONING=" + Cloning().string()},
              std::move(on_start));
  }

  // Exists once a slow run has begun its first clone.
  fs::path Cloning() const { return dir_ / "cloning"; }

  // Stores an agent token the control plane accepts, as link would.
  void StoreAgent(const std::string& machine, const std::string& name) {
    dir_.Write(machine + "/config/stowline/credentials.json",
               R"({"version": 1, "credentials": {"agent:)" + control_.URL() +
                   R"(": {"kind": "agent", "access_token": ")" + control_.AddAgent(name) +
                   R"(", "login": "octo", "created_at": "2026-12-01T10:00:00Z", "note": "agent )" +
                   name + R"(", "store": "file"}}})");
  }

  // Every record of one kind the run sent (each batch holds them under key,
  // by default the kind), in the order they arrived.
  static std::vector<json> Records(const fakecontrol::RunRecord& run, const std::string& kind,
                                   const std::string& key = "") {
    std::vector<json> out;
    const auto it = run.records.find(kind);
    if (it == run.records.end()) return out;
    for (const auto& body : it->second) {
      const json parsed = json::parse(body);
      for (const auto& record : parsed[key.empty() ? kind : key]) out.push_back(record);
    }
    return out;
  }
  // The repositories of a run's results and their outcomes.
  static std::map<std::string, std::string> Results(const fakecontrol::RunRecord& run) {
    std::map<std::string, std::string> out;
    for (const json& r : Records(run, "results")) {
      EXPECT_TRUE(out.emplace(r["repository"], r["status"]).second) << "twice: " << r.dump();
    }
    return out;
  }
  std::string RequestStatus(int64_t id) const {
    for (const auto& r : control_.Requests()) {
      if (r.id == id) return r.status;
    }
    return "";
  }

  // Waits until cond holds (checked every 50 ms), at most 30 s.
  static bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 600; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fakecontrol::FakeControl control_{{.heartbeat_seconds = 1}};
};

TEST_F(LinkedTest, ALinkedMachineFollowsTheScheduleAndServesRequests) {
  // Linking: the test approves the code as the dashboard would.
  std::atomic<bool> approved = false;
  std::thread dashboard(
      [&] { approved = Eventually([&] { return control_.ApproveLink("ABCD-1000"); }); });
  const Outcome link = On("a", {"link", "--control-plane", control_.URL(), "--name", "laptop",
                                "--no-browser", "--store", "file"});
  dashboard.join();
  ASSERT_TRUE(approved);
  ASSERT_EQ(link.status, 0) << link.err;
  for (const std::string& line :
       {"[INFO] Linking this machine as \"laptop\" to " + control_.URL() + ".\n",
        "[INFO] Open " + control_.URL() +
            "/link and enter the code ABCD-1000 (it expires in 10 minutes).\n",
        "[SUCCESS] Linked this machine to " + control_.URL() + " as agent \"laptop\" (octo).\n",
        "[INFO] Stored in " + (dir_ / "a/config/stowline/credentials.json").string() +
            " (mode 0600).\n"}) {
    EXPECT_THAT(link.err, HasSubstr(line)) << line << "\nin:\n" << link.err;
  }
  const std::string stored = stw::testing::ReadFile(dir_ / "a/config/stowline/credentials.json");
  EXPECT_TRUE(RE2::PartialMatch(stored, R"("note": "agent \d+ \(laptop\) of account 1")"))
      << stored;

  // No full run was ever completed: a full backup is due.
  const Outcome first = On("a", {"run", "--scheduled"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("Scheduled run: a full backup is due"));
  ASSERT_EQ(control_.Runs().size(), 1u);
  auto run = control_.Runs()[0];
  EXPECT_TRUE(run.full);
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(Results(run), (std::map<std::string, std::string>{
                              {"octo/alpha", "ok"}, {"octo/beta", "ok"}, {"octo/empty", "empty"}}));
  const json completion = json::parse(run.completion);
  EXPECT_EQ(completion["summary"]["successful"], 2) << run.completion;
  EXPECT_FALSE(completion.contains("error") && completion["error"].is_string()) << run.completion;
  ASSERT_EQ(run.records.count("snapshot"), 1u);
  EXPECT_EQ(run.records.at("snapshot").size(), 1u);
  EXPECT_EQ(run.records.count("research"), 0u);  // the account did not consent

  // A full run completed just now and nothing is pending: nothing is due,
  // the second time from the kept schedule (answered 304).
  control_.SetSchedule(text::FormatRFC3339(std::chrono::system_clock::now(), text::Zone::kUTC),
                       std::nullopt, 3600);
  for (int i = 0; i < 2; ++i) {
    const Outcome skipped = On("a", {"run", "--scheduled"});
    ASSERT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_THAT(skipped.err,
                HasSubstr("Scheduled run skipped: the full backup is not due yet and no "
                          "backup request is pending"))
        << skipped.err;
  }
  EXPECT_EQ(control_.ScheduleReads(), 2);  // the first run's and the changed one
  EXPECT_EQ(control_.Runs().size(), 1u);

  // A request for one repository: only it is backed up, again although
  // unchanged, in a run that is not full.
  const int64_t request = control_.AddRequest("octo/alpha", "ann", "before the migration");
  const Outcome requested = On("a", {"run", "--scheduled"});
  ASSERT_EQ(requested.status, 0) << requested.err;
  EXPECT_THAT(requested.err, HasSubstr("Scheduled run: backing up the requested repositories"));
  ASSERT_EQ(control_.Runs().size(), 2u);
  run = control_.Runs()[1];
  EXPECT_FALSE(run.full);
  EXPECT_EQ(Results(run), (std::map<std::string, std::string>{{"octo/alpha", "ok"}}));
  EXPECT_EQ(RequestStatus(request), "done");
}

TEST_F(LinkedTest, PendingOnlyRunsServeRequestsAndOtherwiseEndAtOnce) {
  StoreAgent("a", "laptop");
  const Outcome idle = On("a", {"run", "--pending-only"});
  ASSERT_EQ(idle.status, 0) << idle.err;
  EXPECT_THAT(idle.err, HasSubstr("No pending backup requests"));
  EXPECT_FALSE(fs::exists(dir_ / "a/app.db"));  // the state was never opened
  EXPECT_TRUE(control_.Runs().empty());

  // A request for every repository forces all of them.
  ASSERT_EQ(On("a", {"run"}).status, 0);
  const int64_t every = control_.AddRequest("", "ann", "audit");
  const Outcome served = On("a", {"run", "--pending-only"});
  ASSERT_EQ(served.status, 0) << served.err;
  EXPECT_THAT(served.err,
              HasSubstr(R"("target":"every repository","requested_by":"ann","reason":"audit")"))
      << served.err;
  ASSERT_EQ(control_.Runs().size(), 2u);
  const auto run = control_.Runs()[1];
  EXPECT_FALSE(run.full);
  EXPECT_EQ(Results(run), (std::map<std::string, std::string>{
                              {"octo/alpha", "ok"}, {"octo/beta", "ok"}, {"octo/empty", "empty"}}));
  EXPECT_EQ(RequestStatus(every), "done");

  // --only leaves pending requests for the next run, and is not full.
  const int64_t waiting = control_.AddRequest("octo/beta", "ann", "");
  const Outcome only = On("a", {"run", "--only", "octo/alpha"});
  ASSERT_EQ(only.status, 0) << only.err;
  EXPECT_THAT(only.err,
              HasSubstr("--only or --limit: pending backup requests are left for the next run"));
  EXPECT_FALSE(control_.Runs()[2].full);
  EXPECT_EQ(RequestStatus(waiting), "pending");
}

TEST_F(LinkedTest, ReportingFaultsLeaveTheBackupAsItIs) {
  StoreAgent("a", "laptop");
  // Logs and progress never get through, results only at the third try:
  // the run succeeds and every result arrives once.
  control_.AddFault("/v1/runs/", {.status = 503, .times = 2, .path_suffix = "/results"});
  control_.AddFault("/v1/runs/", {.status = 503, .path_suffix = "/logs"});
  control_.AddFault("/v1/runs/", {.status = 500, .path_suffix = "/progress"});
  const Outcome run = On("a", {"run"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(
      run.err,
      HasSubstr(
          R"("msg":"Backup finished","service":"stowline-worker","listed":3,"in_scope":3,"backed_up":2)"))
      << run.err;
  auto recorded = control_.Runs().at(0);
  EXPECT_EQ(Results(recorded),
            (std::map<std::string, std::string>{
                {"octo/alpha", "ok"}, {"octo/beta", "ok"}, {"octo/empty", "empty"}}));
  EXPECT_TRUE(recorded.records["logs"].empty());
  EXPECT_EQ(json::parse(recorded.completion)["summary"]["successful"], 2) << recorded.completion;

  // Results the control plane refuses for good are lost: the backup is
  // complete and recorded, and the run says what did not reach the
  // dashboard.
  control_.ClearFaults();
  control_.AddFault("/v1/runs/", {.status = 400, .path_suffix = "/results"});
  const Outcome refused = On("a", {"run", "--force"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(
      refused.err,
      HasSubstr(
          R"("msg":"Backup finished","service":"stowline-worker","listed":3,"in_scope":3,"backed_up":2)"))
      << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("control: 3 repository results of run ")) << refused.err;
  recorded = control_.Runs().at(1);
  EXPECT_TRUE(recorded.ended);
  EXPECT_TRUE(Records(recorded, "results").empty());
}

TEST_F(LinkedTest, AnAccountThatConsentsGetsResearchSamples) {
  fakecontrol::FakeControl consenting({.research = true});
  consenting.Start();
  dir_.Write("a/config/stowline/credentials.json",
             R"({"version": 1, "credentials": {"agent:)" + consenting.URL() +
                 R"(": {"kind": "agent", "access_token": ")" + consenting.AddAgent("laptop") +
                 R"(", "store": "file"}}})");
  const Outcome run = On("a", {"run"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err,
              HasSubstr("Research telemetry is on for this account: the run records research "
                        "samples without names, paths or code"));
  const std::vector<json> samples = Records(consenting.Runs().at(0), "research", "samples");
  EXPECT_EQ(samples.size(), 3u);
  for (const json& sample : samples) EXPECT_FALSE(sample.contains("repository")) << sample.dump();
}

TEST_F(LinkedTest, ADryRunOnALinkedMachineNeverReachesTheControlPlane) {
  StoreAgent("a", "laptop");
  const Outcome dry = On("a", {"run", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("octo/alpha")) << dry.out;
  EXPECT_EQ(control_.TotalCalls(), 0);
}

TEST_F(LinkedTest, ASecondMachineFindsTheLeaseHeldAndLeaves) {
  StoreAgent("a", "laptop");
  StoreAgent("b", "desktop");
  Outcome first;
  std::thread a([&] { first = Slow("a", {"run"}, 2, nullptr); });
  ASSERT_TRUE(Eventually([&] { return !control_.Runs().empty(); }));
  const Outcome second = On("b", {"run"});
  a.join();
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.err,
              HasSubstr(R"("msg":"Another machine is running a backup; this run exits")"))
      << second.err;
  EXPECT_THAT(second.err, HasSubstr(R"("lease_holder":")" + control_.Runs()[0].holder + "\""))
      << second.err;
  EXPECT_EQ(control_.Runs().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "b/archives/octo__alpha.bundle"));
}

TEST_F(LinkedTest, ALostLeaseStopsTheRunAndTheNextRunFailsItsRequests) {
  StoreAgent("a", "laptop");
  const int64_t request = control_.AddRequest("", "ann", "");
  Outcome lost;
  std::thread a([&] { lost = Slow("a", {"run"}, 6, nullptr); });
  // Once the first repository is reported, another holder takes the lease.
  ASSERT_TRUE(Eventually([&] {
    const auto runs = control_.Runs();
    return !runs.empty() && !Records(runs[0], "results").empty();
  }));
  control_.TakeOverLease(control_.Runs()[0].id);
  a.join();
  EXPECT_EQ(lost.status, 1) << lost.err;
  EXPECT_THAT(lost.err, HasSubstr(R"("msg":"Stopping the run: the run lease was lost")"));
  EXPECT_THAT(
      lost.err,
      HasSubstr(
          R"("msg":"Backup worker failed","service":"stowline-worker","command":"run","error":"lost the run lease: )"))
      << lost.err;
  // What was finished stays recorded; the run stopped before the rest.
  EXPECT_TRUE(fs::exists(dir_ / "a/archives/octo__alpha.bundle"));
  EXPECT_FALSE(fs::exists(dir_ / "a/archives/octo__beta.bundle"));
  EXPECT_EQ(RequestStatus(request), "claimed");  // the control plane refused its end

  const Outcome next = On("a", {"run"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(
      next.err,
      HasSubstr(
          R"("msg":"Backup requests left running by an interrupted run were marked failed","service":"stowline-worker","count":1)"))
      << next.err;
  EXPECT_EQ(RequestStatus(request), "failed");
  EXPECT_THAT(
      next.err,
      HasSubstr(
          R"("msg":"Backup finished","service":"stowline-worker","listed":3,"in_scope":3,"backed_up":1,"unchanged":1)"))
      << next.err;
}

TEST_F(LinkedTest, AnInterruptedRunStillReportsItsEnd) {
  StoreAgent("a", "laptop");
  const int64_t request = control_.AddRequest("octo/beta", "ann", "");
  std::atomic<int> pid = 0;
  Outcome interrupted;
  std::thread a([&] {
    interrupted = Slow("a", {"run", "--pending-only"}, 3, [&](int p) { pid = p; });
  });
  ASSERT_TRUE(Eventually([&] { return fs::exists(Cloning()); }));
  ASSERT_EQ(RequestStatus(request), "claimed");
  ::kill(pid, SIGINT);
  a.join();
  EXPECT_EQ(interrupted.status, 1) << interrupted.err;
  const auto run = control_.Runs().at(0);
  EXPECT_TRUE(run.ended);
  EXPECT_THAT(json::parse(run.completion)["error"].get<std::string>(),
              HasSubstr("context canceled"))
      << run.completion;
  EXPECT_EQ(RequestStatus(request), "failed");
}

// systemd stops a run with SIGINT and kills it when its stop time-out
// (TimeoutStopSec) has passed: against a control plane that answers every
// call after 10 s, a stopped run still records its completion well within
// that time, and a second signal leaves only a last completion attempt.
TEST_F(LinkedTest, AStoppedRunReportsWithinTheStopTimeOut) {
  StoreAgent("a", "laptop");
  std::atomic<int> pid = 0;
  Outcome stopped;
  std::thread a([&] { stopped = Slow("a", {"run"}, 30, [&](int p) { pid = p; }); });
  ASSERT_TRUE(Eventually([&] { return fs::exists(Cloning()); }));
  control_.AddFault("/v1/", {.status = 204, .body = "", .delay = 10s, .after_acting = true});
  const auto stop = std::chrono::steady_clock::now();
  ::kill(pid, SIGINT);
  a.join();
  const auto took = std::chrono::steady_clock::now() - stop;
  EXPECT_LT(took, 80s);  // well inside the units' 120 s
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  auto run = control_.Runs().at(0);
  EXPECT_TRUE(run.ended) << stopped.err;
  EXPECT_THAT(run.completion, HasSubstr("context canceled")) << run.completion;

  // A second signal: the final sends are cut short, one completion attempt
  // is made.
  control_.ClearFaults();
  fs::remove(Cloning());
  std::thread b([&] { stopped = Slow("a", {"run"}, 30, [&](int p) { pid = p; }); });
  ASSERT_TRUE(Eventually([&] { return fs::exists(Cloning()); }));
  control_.AddFault("/v1/", {.status = 204, .body = "", .delay = 5s, .after_acting = true});
  const auto twice = std::chrono::steady_clock::now();
  ::kill(pid, SIGINT);
  std::this_thread::sleep_for(1s);
  ::kill(pid, SIGTERM);
  b.join();
  EXPECT_LT(std::chrono::steady_clock::now() - twice, 40s);
  EXPECT_TRUE(control_.Runs().at(1).ended) << stopped.err;
}

TEST_F(LinkedTest, AKilledRunsLeaseIsTakenOnceItExpires) {
  StoreAgent("a", "laptop");
  const int64_t request = control_.AddRequest("", "ann", "");
  std::atomic<int> pid = 0;
  std::thread a([&] { Slow("a", {"run"}, 3, [&](int p) { pid = p; }); });
  ASSERT_TRUE(Eventually([&] { return RequestStatus(request) == "claimed"; }));
  ::kill(pid, SIGKILL);
  a.join();

  const Outcome held = On("a", {"run"});
  ASSERT_EQ(held.status, 0) << held.err;
  EXPECT_THAT(held.err, HasSubstr("Another machine is running a backup; this run exits"));

  control_.ExpireLeases();
  const Outcome next = On("a", {"run"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(RequestStatus(request), "failed");
  EXPECT_TRUE(control_.Runs().back().ended);
  EXPECT_TRUE(fs::exists(dir_ / "a/archives/octo__beta.bundle"));
}

TEST_F(LinkedTest, ARevokedAgentAndUnlink) {
  StoreAgent("a", "laptop");
  control_.RevokeAgent(json::parse(stw::testing::ReadFile(
      dir_ / "a/config/stowline/credentials.json"))["credentials"]["agent:" + control_.URL()]
                                                   ["access_token"]);
  const Outcome revoked = On("a", {"run"});
  EXPECT_EQ(revoked.status, 1);
  EXPECT_THAT(revoked.err,
              HasSubstr("the control plane does not accept this machine's agent token"))
      << revoked.err;
  EXPECT_FALSE(fs::exists(dir_ / "a/archives/octo__alpha.bundle"));

  const Outcome unlink = On("a", {"unlink"});
  ASSERT_EQ(unlink.status, 0) << unlink.err;
  EXPECT_THAT(unlink.err, HasSubstr("[SUCCESS] Removed the link to " + control_.URL()))
      << unlink.err;
  const Outcome local = On("a", {"run"});
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_TRUE(fs::exists(dir_ / "a/archives/octo__alpha.bundle"));
  EXPECT_EQ(control_.Calls("/v1/runs"), 1);  // only the revoked run's attempt
  const Outcome again = On("a", {"unlink"});
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(again.err, HasSubstr("[INFO] This machine is not linked to a control plane.\n"))
      << again.err;
}

}  // namespace
}  // namespace stw::e2e
