// The linked reporter against the fake control plane: every batch read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "services/stowline-worker/coordination/linked.h"
#include "services/stowline-worker/reporting/reporter.h"
#include "services/stowline-worker/settings/defaults.h"
#include "tests/support/fake_clock.h"
#include "tools/fakecontrol/fakecontrol.h"

namespace stw::reporting {
namespace {

using ::testing::HasSubstr;

using namespace std::chrono_literals;
using fakecontrol::FakeControl;
using json = nlohmann::json;
using stw::testing::FakeClock;

// A reporter whose flusher waits on a test clock: it flushes when a batch
// fills up, at Close, and when the test moves the clock by FlushInterval.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeControl cp;
  std::ostringstream log_out;
  std::unique_ptr<coordination::Linked> linked;
  std::unique_ptr<coordination::Acquired> acquired;
  std::shared_ptr<ResearchReporter> reporter;

  explicit Fixture(fakecontrol::Options options = {},
                   int max_queued_logs = settings::kMaxQueuedLogs)
      : cp(options) {
    cp.Start();
    auto client = *controlclient::Client::New(
        {.Address = cp.URL(), .Token = cp.AddAgent("laptop"), .Backoff = 5ms, .MaxBackoff = 20ms});
    coordination::LinkedOptions opts;
    opts.Version = "1.0.0";
    opts.Host = "host-a";
    opts.Sink = "local";
    opts.FlushInterval = 50ms;
    opts.RetryBudget = 300ms;
    opts.MaxQueuedLogs = max_queued_logs;
    opts.Log = logging::Logger(logging::Level::kDebug, &log_out);
    opts.Clock = clock;
    linked = std::make_unique<coordination::Linked>(client, opts);
    acquired = std::make_unique<coordination::Acquired>(*linked->Acquire(Background(), "", true));
    reporter = NewLinkedReporter(*linked);
  }
  int64_t Run() const { return cp.Runs().at(0).id; }
  // Lets the flusher's interval pass once it waits the n-th time.
  void Flush(size_t n) {
    ASSERT_TRUE(clock->AwaitWaits(n)) << "the flusher never waited";
    clock->Advance(50ms);
  }
  // Closes the reporter with this much time for everything.
  Status Close(std::chrono::nanoseconds within = 5s) {
    auto [ctx, cancel] = WithTimeout(Background(), within);
    return reporter->Close(ctx);
  }
  // Every record of one kind, in the order the batches arrived.
  std::vector<json> Records(const std::string& kind, const std::string& key) const {
    std::vector<json> out;
    const auto runs = cp.Runs();
    const auto it = runs.at(0).records.find(kind);
    if (it == runs.at(0).records.end()) return out;
    for (const auto& body : it->second) {
      const json parsed = json::parse(body);
      for (const auto& r : parsed[key]) out.push_back(r);
    }
    return out;
  }
  std::vector<size_t> Batches(const std::string& kind, const std::string& key) const {
    std::vector<size_t> out;
    const auto runs = cp.Runs();
    const auto it = runs.at(0).records.find(kind);
    if (it == runs.at(0).records.end()) return out;
    for (const auto& body : it->second) out.push_back(json::parse(body)[key].size());
    return out;
  }
  void AddResults(int n, const std::string& error = "") {
    for (int i = 0; i < n; ++i) {
      engine::RepoResult r;
      r.Repository = "octo/repo-" + std::to_string(i);
      r.Status = "ok";
      r.Error = error;
      reporter->Result(Background(), r);
    }
  }
};

TEST(LinkedReporterTest, EveryResultArrivesOnceAndTheCompletionLast) {
  Fixture f;
  ASSERT_TRUE(f.reporter->StartRun(Background(), true).has_value());
  EXPECT_EQ(f.reporter->RunID(), f.Run());
  // The control plane is away for a while in the middle of the run.
  const std::string path = "/v1/runs/" + std::to_string(f.Run()) + "/results";
  f.cp.AddFault(path, {.status = 503});
  f.AddResults(450);
  // The full batches wake the flusher, which retries the first for the
  // 300 ms budget, then puts it back for the next flush, and waits again.
  // Then the control plane is back.
  ASSERT_TRUE(f.clock->AwaitWaits(2));
  EXPECT_GE(f.cp.Calls(path), 2);
  f.cp.ClearFaults();
  f.reporter->Log(Background(), logging::Level::kInfo, "Backing up\x01", "");
  engine::Summary summary;
  summary.InScope = 450;
  summary.BackedUp = 450;
  f.reporter->CompleteRun(Background(), &summary, 2s, Error());
  ASSERT_TRUE(f.Close().has_value()) << f.log_out.str();
  const auto results = f.Records("results", "results");
  ASSERT_EQ(results.size(), 450u);
  std::set<std::string> names;
  for (const auto& r : results) names.insert(r["repository"].get<std::string>());
  EXPECT_EQ(names.size(), 450u);  // none twice
  const auto run = f.cp.Runs().at(0);
  EXPECT_TRUE(run.ended);
  const json completion = json::parse(run.completion);
  EXPECT_EQ(completion["summary"]["successful"], 450);
  EXPECT_EQ(completion["agent"]["sink"], "local");
  EXPECT_EQ(completion["error"], nullptr);
  EXPECT_THAT(f.log_out.str(), HasSubstr("retrying them at the next flush"));
  EXPECT_TRUE(f.Close().has_value());  // a second Close does nothing
}

TEST(LinkedReporterTest, ResultsGoInBatchesOfTwoHundred) {
  Fixture f;
  ASSERT_TRUE(f.reporter->StartRun(Background(), true).has_value());
  f.AddResults(450);
  ASSERT_TRUE(f.Close().has_value());
  size_t total = 0;
  // The number of batches is left open: the flusher may wake on its interval and take a
  // part-filled one, so 450 need not arrive as 200, 200 and 50.
  for (const size_t n : f.Batches("results", "results")) {
    EXPECT_LE(n, 200u);
    total += n;
  }
  EXPECT_EQ(total, 450u);
}

TEST(LinkedReporterTest, RefusedResultsAreShortenedOnceThenCounted) {
  Fixture f;
  ASSERT_TRUE(f.reporter->StartRun(Background(), true).has_value());
  // The fault answers one request: the first post gets the 400 and the shortened batch is
  // accepted.
  f.cp.AddFault(
      "/v1/runs/" + std::to_string(f.Run()) + "/results",
      {.status = 400, .body = R"({"code":"BAD_REQUEST","message":"too long"})", .times = 1});
  f.AddResults(2, std::string(5000, 'e'));
  ASSERT_TRUE(f.Close().has_value()) << f.log_out.str();
  const auto results = f.Records("results", "results");
  ASSERT_EQ(results.size(), 2u);
  // Each text went in with 5000 characters, so this holds only if it was cut on the way.
  EXPECT_LE(results[0]["error"].get<std::string>().size(), 4096u);
  EXPECT_THAT(f.log_out.str(), HasSubstr("sending it once more with shorter texts"));

  Fixture g;
  ASSERT_TRUE(g.reporter->StartRun(Background(), true).has_value());
  // This time the refusal lasts, so nothing sendResults does can save the batch and all three
  // results are counted as lost.
  g.cp.AddFault("/v1/runs/" + std::to_string(g.Run()) + "/results",
                {.status = 400, .body = R"({"code":"BAD_REQUEST","message":"too long"})"});
  g.AddResults(3);
  g.reporter->CompleteRun(Background(), nullptr, 1s, Error());
  const Status closed = g.Close();
  ASSERT_FALSE(closed.has_value());
  // Close puts this together from the count of lost results and the last error that flushResults
  // kept.
  EXPECT_EQ(closed.error().Message(),
            "control: 3 repository results of run " + std::to_string(g.Run()) +
                " did not reach the control plane: controlplane: HTTP 400 BAD_REQUEST: too long");
  EXPECT_TRUE(g.cp.Runs().at(0).ended);  // the completion still ends the run
}

TEST(LinkedReporterTest, LogsAndProgressAreDroppedWhileTheControlPlaneIsDown) {
  Fixture f;
  ASSERT_TRUE(f.reporter->StartRun(Background(), true).has_value());
  const std::string run = "/v1/runs/" + std::to_string(f.Run());
  f.cp.AddFault(run + "/logs", {.status = 503});
  f.cp.AddFault(run + "/progress", {.status = 503});
  for (int i = 0; i < 3; ++i)
    f.reporter->Log(Background(), logging::Level::kWarn, "slow", "octo/a");
  for (int i = 0; i < 3; ++i) f.reporter->Progress(Background(), {i, 0, 0});
  f.Flush(1);  // one flush, which fails
  ASSERT_TRUE(f.clock->AwaitWaits(2));
  EXPECT_EQ(f.cp.Calls(run + "/logs"), 1);
  EXPECT_EQ(f.cp.Calls(run + "/progress"), 1);
  ASSERT_TRUE(f.Close().has_value());
  const std::string log = f.log_out.str();
  EXPECT_EQ(log.find("could not send execution logs"), log.rfind("could not send execution logs"));
  EXPECT_THAT(log, HasSubstr(R"("dropped_logs":3,"dropped_progress":1,"lost_results":0)")) << log;

  // Up again: only the newest progress is sent.
  Fixture g;
  ASSERT_TRUE(g.reporter->StartRun(Background(), true).has_value());
  for (int i = 1; i <= 3; ++i) g.reporter->Progress(Background(), {i, 0, 0});
  ASSERT_TRUE(g.Close().has_value());
  const auto progress = g.cp.Runs().at(0).records["progress"];
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(json::parse(progress[0])["successful"], 3);
}

TEST(LinkedReporterTest, AFullLogQueueDropsAndWarnsOnceUntilLogsFlowAgain) {
  // With no run started there is no flusher to drain the queue, so the limit of 5 is reached for
  // certain: of seven entries five are kept and two dropped.
  Fixture f({}, 5);
  // Logs before the start wait for it; the sixth finds the queue full.
  for (int i = 0; i < 7; ++i) f.reporter->Log(Background(), logging::Level::kInfo, "early", "");
  const std::string warning = "the control plane is not taking logs";
  EXPECT_EQ(f.log_out.str().find(warning), f.log_out.str().rfind(warning));
  // Needed beside the line above, which would also pass if the warning were missing altogether.
  EXPECT_THAT(f.log_out.str(), HasSubstr(warning));
  ASSERT_TRUE(f.reporter->StartRun(Background(), true).has_value());
  // Close succeeds although two entries were dropped, and it delivers the five that had waited
  // since before the start.
  ASSERT_TRUE(f.Close().has_value());
  EXPECT_EQ(f.Records("logs", "logs").size(), 5u);
  EXPECT_THAT(f.log_out.str(),
              HasSubstr(R"("dropped_logs":2,"dropped_progress":0,"lost_results":0)"))
      << f.log_out.str();
}

// Every answer takes a second: the last logs, progress, results, research
// and snapshot go side by side (three batches each of logs and results
// too), then the completion, all within the one deadline Close was given,
// which cuts off what does not fit: one after another they would not.
TEST(LinkedReporterTest, CloseSendsSideBySideWithinOneDeadline) {
  Fixture f({.research = true});
  ASSERT_TRUE(f.reporter->StartRun(Background(), true).has_value());
  f.cp.AddFault("/v1/runs/", {.status = 204, .body = "", .delay = 1s, .after_acting = true});
  for (int i = 0; i < 450; ++i) f.reporter->Log(Background(), logging::Level::kInfo, "last", "");
  f.reporter->Progress(Background(), {1, 0, 0});
  f.AddResults(450);
  f.reporter->Research(Background(), std::vector<engine::ResearchSample>(1));
  ASSERT_TRUE(f.reporter->SaveSnapshot(Background(), {}).has_value());
  f.reporter->CompleteRun(Background(), nullptr, 1s, Error());
  ASSERT_TRUE(f.Close(3500ms).has_value()) << f.log_out.str();
  const auto run = f.cp.Runs().at(0);
  EXPECT_TRUE(run.ended);
  for (const char* kind : {"logs", "progress", "results", "research", "snapshot"})
    EXPECT_EQ(run.records.count(kind), 1u) << kind;
  EXPECT_EQ(f.Records("results", "results").size(), 450u);
  EXPECT_GE(f.Records("logs", "logs").size(), 450u);  // a cut-off batch may arrive twice

  // A control plane slower than the deadline: the last logs are cut off
  // with a quarter of it left, in which the completion is tried and cut off
  // by the deadline; then it has one last attempt of its own, which is
  // answered.
  Fixture g;
  ASSERT_TRUE(g.reporter->StartRun(Background(), true).has_value());
  const std::string run_path = "/v1/runs/" + std::to_string(g.Run());
  g.cp.AddFault("/v1/runs/", {.status = 204, .body = "", .delay = 3s});
  g.reporter->Log(Background(), logging::Level::kInfo, "slow", "");
  g.reporter->CompleteRun(Background(), nullptr, 1s, Error());
  EXPECT_TRUE(g.Close(2s).has_value()) << g.log_out.str();
  EXPECT_EQ(g.cp.Calls(run_path + "/logs"), 1);
  EXPECT_EQ(g.cp.Calls(run_path + "/complete"), 2);
}

// A results send in flight when Close begins is cut off and sent again under
// the same idempotency key: Close does not wait for its answer, and the
// control plane takes the batch once.
TEST(LinkedReporterTest, CloseCutsOffTheFlushersSendAndTheKeyKeepsResultsOnce) {
  Fixture f;
  ASSERT_TRUE(f.reporter->StartRun(Background(), true).has_value());
  // The control plane takes the batch and never answers: only the cut lets
  // Close resend it within its 5 s (the send's own time-out is 15 s).
  const std::string path = "/v1/runs/" + std::to_string(f.Run()) + "/results";
  f.cp.AddFault(path, {.status = 503, .delay = 1h, .times = 1, .after_acting = true});
  f.AddResults(3);
  f.Flush(1);
  ASSERT_TRUE(f.cp.AwaitUntil([&] { return !f.Records("results", "results").empty(); }));
  ASSERT_EQ(f.Records("results", "results").size(), 3u);
  f.cp.ClearFaults();
  ASSERT_TRUE(f.Close().has_value()) << f.log_out.str();
  EXPECT_EQ(f.cp.Calls(path), 2);
  EXPECT_EQ(f.Records("results", "results").size(), 3u);
}

TEST(LinkedReporterTest, ARunTakenOverStopsAllReporting) {
  Fixture f;
  ASSERT_TRUE(f.reporter->StartRun(Background(), true).has_value());
  // Comes before anything is queued, so no record can slip through while the lease is still good.
  f.cp.TakeOverLease(f.Run());
  f.reporter->Log(Background(), logging::Level::kInfo, "after", "");
  f.AddResults(5);
  f.reporter->CompleteRun(Background(), nullptr, 1s, Errorf("x"));
  const Status closed = f.Close();
  ASSERT_FALSE(closed.has_value());
  // Close returns this before it looks at its loss counts, so the five results are not listed as
  // lost.
  EXPECT_EQ(
      closed.error().Message(),
      "control: run " + std::to_string(f.Run()) +
          ": this machine no longer holds the run: what was still queued and its completion were not sent, and the control plane's abandoned-run job fails it");
  EXPECT_TRUE(f.Records("results", "results").empty());
  EXPECT_TRUE(f.cp.Runs().at(0).completion.empty());
}

TEST(LinkedReporterTest, ResearchGoesInSlicesOnlyWithConsent) {
  for (const bool consent : {true, false}) {
    Fixture f({.research = consent});
    ASSERT_TRUE(f.reporter->StartRun(Background(), true).has_value());
    EXPECT_EQ(f.reporter->ResearchConsented(), consent);
    // 600 samples are more than one slice, so with consent they go as 500 and then 100. One thread
    // sends the slices in turn, which makes the order certain.
    std::vector<engine::ResearchSample> samples(600);
    f.reporter->Research(Background(), samples);
    ASSERT_TRUE(f.Close().has_value());
    const std::vector<size_t> want =
        consent ? std::vector<size_t>{500, 100} : std::vector<size_t>{};
    EXPECT_EQ(f.Batches("research", "samples"), want);
  }
}

// The run exists on the control plane because the fixture acquired it, but without StartRun the
// reporter has no run: Result ignores both rows and Close returns early with success.
TEST(LinkedReporterTest, AReporterNeverStartedSendsNothing) {
  Fixture f;
  f.AddResults(2);
  EXPECT_TRUE(f.Close().has_value());
  EXPECT_TRUE(f.cp.Runs().at(0).records.empty());
  EXPECT_TRUE(f.cp.Runs().at(0).completion.empty());
}

}  // namespace
}  // namespace stw::reporting
