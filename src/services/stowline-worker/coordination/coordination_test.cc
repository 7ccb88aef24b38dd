// Run coordination against the fake control plane: real HTTP, real state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "services/stowline-worker/controlclient/link.h"
#include "services/stowline-worker/coordination/linked.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tools/fakecontrol/fakecontrol.h"

namespace stw::coordination {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using fakecontrol::FakeControl;
using stw::testing::FakeClock;
using Pauses = std::vector<std::chrono::nanoseconds>;

// A machine whose heartbeat and retries run on clock (null: the machine's).
struct Machine {
  std::ostringstream log_out;
  std::unique_ptr<Linked> linked;

  Machine(const FakeControl& cp, const std::string& token, const std::string& host,
          const std::string& schedule_file = "", std::shared_ptr<const Clock> clock = nullptr) {
    auto client = controlclient::Client::New(
        {.Address = cp.URL(), .Token = token, .Backoff = 10ms, .MaxBackoff = 50ms, .Clock = clock});
    LinkedOptions opts;
    opts.Version = "1.0.0";
    opts.Host = host;
    opts.RetryBudget = 300ms;
    opts.ScheduleFile = schedule_file;
    opts.ScheduleKey = "agent:" + cp.URL();
    opts.Log = logging::Logger(logging::Level::kInfo, &log_out);
    opts.Clock = std::move(clock);
    linked = std::make_unique<Linked>(*client, opts);
  }
};

// What a lease's loss callback was told, waited for with a bound.
struct Losses {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Error> lost;

  Lost Callback(std::function<void(const Error&)> also = nullptr) {
    return [this, also = std::move(also)](const Error& why) {
      if (also) also(why);  // before the loss is seen
      {
        std::lock_guard lock(mu);
        lost.push_back(why);
      }
      changed.notify_all();
    };
  }
  // Every loss so far once there is one, or none after a minute.
  std::vector<std::string> Await() {
    std::unique_lock lock(mu);
    changed.wait_for(lock, 1min, [this] { return !lost.empty(); });
    return Messages();
  }
  std::vector<std::string> Now() {
    std::lock_guard lock(mu);
    return Messages();
  }

 private:
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : lost) out.push_back(e.Message());
    return out;
  }
};

TEST(CoordinationTest, ALeaseTakenOverEndsTheRunWithinOneHeartbeat) {
  auto clock = std::make_shared<FakeClock>();
  FakeControl cp({.ttl_seconds = 2, .heartbeat_seconds = 0.2, .clock = clock});
  cp.Start();
  Machine m(cp, cp.AddAgent("laptop"), "host-a", "", clock);
  auto acquired = m.linked->Acquire(Background(), "backup-run", true);
  ASSERT_TRUE(acquired.has_value()) << acquired.error().Message();
  ASSERT_NE(acquired->lease, nullptr);
  EXPECT_EQ(acquired->holder, cp.Runs().at(0).holder);

  // A lost lease ends the run: its context is cancelled with the reason.
  Derived run = WithCancelCause(Background());
  Losses losses;
  acquired->lease->Keep(losses.Callback([&run](const Error& why) { run.cancel(why); }));
  // Renewals keep the lease past its TTL: thirteen beats 200 ms apart.
  for (size_t beat = 1; beat <= 13; ++beat) {
    ASSERT_TRUE(clock->AwaitWaits(beat));
    clock->Advance(200ms);
  }
  ASSERT_TRUE(clock->AwaitWaits(14));  // the thirteenth renewal was answered
  const std::string heartbeats = "/v1/runs/" + std::to_string(cp.Runs().at(0).id) + "/heartbeat";
  EXPECT_EQ(cp.Calls(heartbeats), 13);
  EXPECT_EQ(clock->Waits(), Pauses(14, 200ms));
  EXPECT_TRUE(losses.Now().empty());
  Machine other(cp, cp.AddAgent("server"), "host-b", "", clock);
  auto held = other.linked->Acquire(Background(), "backup-run", true);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->lease, nullptr);
  EXPECT_EQ(held->holder, acquired->holder);

  // The next beat finds the lease taken over.
  cp.TakeOverLease(cp.Runs().at(0).id);
  clock->Advance(200ms);
  EXPECT_EQ(losses.Await(), std::vector<std::string>{"another machine took over the run lease"});
  EXPECT_EQ(cp.Calls(heartbeats), 14);
  EXPECT_TRUE(run.ctx.Done());
  EXPECT_EQ(run.ctx.Cause().Message(), "another machine took over the run lease");
  EXPECT_THAT(m.log_out.str(), Not(HasSubstr("stwagnt_")));  // the token is never logged
  // Nothing more is sent for the run, and Release records nothing.
  EXPECT_TRUE(Is(m.linked->Claim(Background(), cp.Runs().at(0).id).error(), ErrNoLongerHeld));
  EXPECT_TRUE(acquired->lease->Release(Background()).has_value());
  EXPECT_TRUE(cp.Runs().at(0).completion.empty());
  EXPECT_EQ(clock->Waits().size(), 14u);  // the heartbeat ended with the loss
}

TEST(CoordinationTest, AStartGivesUpWithinItsBudget) {
  FakeControl cp;
  cp.Start();
  // Every pause moves the clock by its length at once.
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::kAdvancesOnWait);
  Machine m(cp, cp.AddAgent("laptop"), "host-a", "", clock);  // a 300 ms budget, pauses from 10 ms
  cp.AddFault("/v1/runs", {.status = 503});
  auto failed = m.linked->Acquire(Background(), "", true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "control: start the run: controlplane: HTTP 503 UNAVAILABLE: scripted failure");
  // Pauses double up to 50 ms; none ends past the budget (270 ms in, the
  // next would end at 320).
  EXPECT_EQ(clock->Waits(), (Pauses{10ms, 20ms, 40ms, 50ms, 50ms, 50ms, 50ms}));
  EXPECT_EQ(cp.Calls("/v1/runs"), 8);
  // A Retry-After past the budget ends the start at once.
  cp.ClearFaults();
  cp.AddFault("/v1/runs", {.status = 429, .headers = {{"Retry-After", "120"}}});
  const int before = cp.Calls("/v1/runs");
  EXPECT_FALSE(m.linked->Acquire(Background(), "", true).has_value());
  EXPECT_EQ(cp.Calls("/v1/runs") - before, 1);
  EXPECT_EQ(clock->Waits().size(), 7u);
  EXPECT_TRUE(cp.Runs().empty());
}

TEST(CoordinationTest, ARevokedTokenRefusesTheRenewalForGood) {
  auto clock = std::make_shared<FakeClock>();
  FakeControl cp({.ttl_seconds = 2, .heartbeat_seconds = 0.1, .clock = clock});
  cp.Start();
  const std::string token = cp.AddAgent("laptop");
  Machine m(cp, token, "host-a", "", clock);
  auto acquired = m.linked->Acquire(Background(), "", true);
  ASSERT_TRUE(acquired.has_value());
  Losses losses;
  acquired->lease->Keep(losses.Callback());
  cp.RevokeAgent(token);
  ASSERT_TRUE(clock->AwaitWaits(1));
  clock->Advance(100ms);
  const auto lost = losses.Await();
  EXPECT_EQ(
      lost,
      std::vector<std::string>{
          "the lease renewal was refused: controlplane: HTTP 401 UNAUTHORIZED: the agent token is not valid (the control plane does not accept this machine's agent token: it was revoked, or the account was disabled; run 'stowline-worker link' again)"});
  {
    std::lock_guard lock(losses.mu);
    ASSERT_EQ(losses.lost.size(), 1u);
    EXPECT_TRUE(Is(losses.lost[0], ErrRenewalRefused));
  }
  acquired->lease.reset();               // stops the heartbeat
  EXPECT_EQ(clock->Waits().size(), 1u);  // refused once for good: never tried again
}

TEST(CoordinationTest, RequestsAreClaimedFinishedAndFailedWhenARunWasInterrupted) {
  FakeControl cp;
  cp.Start();
  const int64_t tools = cp.AddRequest("Octo/Tools", "ann", "before a release");
  const int64_t site = cp.AddRequest("octo/site", "bob", "");
  Machine m(cp, cp.AddAgent("laptop"), "host-a");
  auto first = m.linked->Acquire(Background(), "", false);
  ASSERT_TRUE(first.has_value());
  const int64_t run = cp.Runs().at(0).id;
  auto claimed = m.linked->Claim(Background(), run);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 2u);
  EXPECT_EQ((*claimed)[0].TargetRepo, "octo/tools");
  ASSERT_TRUE(m.linked->Finish(Background(), run, {tools}, {}).has_value());
  // The run ends without finishing the other request; the next run fails it.
  Completion ended;
  ended.Error = "interrupted";
  const Status completed = m.linked->Reported(run).Complete(Background(), 0s, ended);
  ASSERT_TRUE(completed.has_value()) << completed.error().Message();

  Machine next(cp, cp.AddAgent("laptop-2"), "host-a");
  ASSERT_TRUE(next.linked->Acquire(Background(), "", true).has_value());
  EXPECT_EQ(*next.linked->FailInterrupted(Background()), 1);
  const auto requests = cp.Requests();
  EXPECT_EQ(requests[0].id, tools);
  EXPECT_EQ(requests[0].status, "done");
  EXPECT_EQ(requests[1].id, site);
  EXPECT_EQ(requests[1].status, "failed");
  EXPECT_THAT(cp.Runs().at(0).completion, HasSubstr(R"("error":"interrupted")"));
}

TEST(CoordinationTest, TheScheduleCostsNoBodyWhileUnchanged) {
  FakeControl cp;
  cp.Start();
  cp.SetSchedule("2026-12-01T10:00:00Z", std::make_pair(600, 10080), 3600);
  stw::testing::TempDir dir;
  Machine m(cp, cp.AddAgent("laptop"), "host-a", (dir / "schedule.json").string());
  auto first = m.linked->GetSchedule(Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Slot->IntervalMinutes, 10080);
  EXPECT_EQ(*m.linked->PendingRequests(Background()), 0);
  EXPECT_EQ(cp.ScheduleReads(), 1);  // the second answer was a 304
  cp.AddRequest("", "ann", "");
  EXPECT_EQ(*m.linked->PendingRequests(Background()), 1);
  EXPECT_EQ(cp.ScheduleReads(), 2);
}

TEST(CoordinationTest, StartsAreRetriedWithOneKeyAndARevokedTokenIsExplained) {
  FakeControl cp;
  cp.Start();
  const std::string token = cp.AddAgent("laptop");
  // The first start is answered 503 after the control plane started the run:
  // the retry carries the same key and gets that run, not a second one.
  cp.AddFault("/v1/runs", {.status = 503, .times = 1, .after_acting = true});
  Machine m(cp, token, "host-a");
  auto acquired = m.linked->Acquire(Background(), "", true);
  ASSERT_TRUE(acquired.has_value()) << acquired.error().Message();
  ASSERT_NE(acquired->lease, nullptr);
  ASSERT_EQ(cp.Runs().size(), 1u);
  EXPECT_EQ(m.linked->Reported(0).ID(), cp.Runs()[0].id);

  cp.RevokeAgent(token);
  Machine revoked(cp, token, "host-a");
  EXPECT_EQ(
      revoked.linked->GetSchedule(Background()).error().Message(),
      "control: read the schedule: controlplane: HTTP 401 UNAUTHORIZED: the agent token is not valid (the control plane does not accept this machine's agent token: it was revoked, or the account was disabled; run 'stowline-worker link' again)");
}

TEST(CoordinationTest, AMachineLinkedThroughTheDeviceFlowCanStartRuns) {
  FakeControl cp({.max_agents = 1});
  cp.Start();
  auto client = *controlclient::Client::New({.Address = cp.URL()});
  auto start = controlclient::StartLink(Background(), *client, "laptop", "host-a", "1.0.0");
  ASSERT_TRUE(start.has_value()) << start.error().Message();
  // The person approves in the dashboard while the worker waits.
  int polls = 0;
  const auto approve_on_second_poll = [&](const Context&, std::chrono::nanoseconds) -> Status {
    if (++polls == 2) {
      EXPECT_TRUE(cp.ApproveLink(start->UserCode));
    }
    return Ok();
  };
  auto link = controlclient::WaitForLink(Background(), *client, *start, approve_on_second_poll);
  ASSERT_TRUE(link.has_value()) << link.error().Message();
  EXPECT_TRUE(controlclient::IsAgentToken(link->AgentToken));
  EXPECT_EQ(link->AccountLogin, "octo");
  EXPECT_EQ(link->ControlPlane, cp.URL());
  Machine m(cp, link->AgentToken, "host-a");
  EXPECT_NE(m.linked->Acquire(Background(), "", true)->lease, nullptr);

  // The account is full now: the next approval waits for room, and the
  // person is told once.
  auto second = controlclient::StartLink(Background(), *client, "server", "host-b", "1.0.0");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(cp.ApproveLink(second->UserCode));
  std::vector<std::string> told;
  int full_polls = 0;
  auto refused = controlclient::WaitForLink(
      Background(), *client, *second,
      [&](const Context&, std::chrono::nanoseconds) -> Status {
        return ++full_polls > 3 ? Fail(Errorf("gave up")) : Ok();
      },
      [&told](const std::string& message) { told.push_back(message); });
  EXPECT_EQ(refused.error().Message(), "gave up");
  EXPECT_EQ(told, std::vector<std::string>{"the account has 1 of 1 agents"});
}

}  // namespace
}  // namespace stw::coordination
