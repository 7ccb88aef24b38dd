#include "services/stowline-worker/coordination/heartbeat.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <vector>

#include "tests/support/fake_clock.h"

namespace stw::coordination {
namespace {

using namespace std::chrono_literals;
using stw::testing::FakeClock;

// A heartbeat on a test clock whose renewals answer from a script, each
// taking the next of `takes` (then `answer_takes`) of the clock, with when
// they came, what was logged and what was lost recorded.
struct Beats {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::chrono::nanoseconds heartbeat = 10ms;
  std::chrono::nanoseconds answer_takes = 0ns;
  std::deque<std::chrono::nanoseconds> takes;
  int beats_given = 0;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Result<bool>> answers;
  std::vector<std::chrono::nanoseconds> renewals;  // when each began, from the clock's start
  std::vector<std::string> lost;
  std::ostringstream log_out;

  StopHeartbeat Start(TimePoint last_renewed) {
    LeaseOptions opts;
    opts.TTL = 10min;
    opts.Heartbeat = heartbeat;
    opts.CallTimeout = 15s;
    opts.Log = logging::Logger(logging::Level::kInfo, &log_out);
    opts.Clock = clock;
    return StartHeartbeat(
        opts, last_renewed,
        [this](const Context&) -> Result<bool> {
          Result<bool> answer = true;
          std::chrono::nanoseconds took = answer_takes;
          {
            std::lock_guard lock(mu);
            renewals.push_back(clock->Elapsed());
            if (!answers.empty()) {
              answer = answers.front();
              answers.pop_front();
            }
            if (!takes.empty()) {
              took = takes.front();
              takes.pop_front();
            }
          }
          changed.notify_all();
          clock->Advance(took);
          return answer;
        },
        [this](const Error& why) {
          {
            std::lock_guard lock(mu);
            lost.push_back(why.Message());
          }
          changed.notify_all();
        });
  }
  StopHeartbeat Start() { return Start(clock->WallNow()); }

  // Lets n more beats come, one interval after the other, each once the
  // heartbeat waits for it.
  void Beat(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock->AwaitWaits(static_cast<size_t>(++beats_given)))
          << "the heartbeat never waited for its next beat";
      clock->Advance(heartbeat);
    }
  }
  // Waits, bounded, until the lease is reported lost.
  [[nodiscard]] bool AwaitLost() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 1min, [this] { return !lost.empty(); });
  }
  std::vector<std::chrono::nanoseconds> Renewals() {
    std::lock_guard lock(mu);
    return renewals;
  }
  std::vector<std::string> Lost() {
    std::lock_guard lock(mu);
    return lost;
  }
  size_t Warnings() const {
    const std::string log = log_out.str();
    size_t n = 0;
    for (size_t at = log.find("Could not renew the run lease; retrying"); at != std::string::npos;
         at = log.find("Could not renew the run lease; retrying", at + 1)) {
      ++n;
    }
    return n;
  }
};

TEST(HeartbeatTest, PassingFailuresAreRetriedWithAWarning) {
  Beats b;
  b.answers = {Fail(Errorf("connection reset")), Fail(Errorf("connection reset")), true};
  auto stop = b.Start();
  b.Beat(4);
  ASSERT_TRUE(b.clock->AwaitWaits(5));  // the fourth answer is in: the next beat is awaited
  stop();
  EXPECT_EQ(b.Renewals(), (std::vector<std::chrono::nanoseconds>{10ms, 20ms, 30ms, 40ms}));
  EXPECT_TRUE(b.Lost().empty());
  EXPECT_EQ(b.Warnings(), 2u);
  stop();  // a second stop changes nothing
}

TEST(HeartbeatTest, ALeaseIsLostOnceAndTheTaskEnds) {
  struct Case {
    const char* name;
    std::deque<Result<bool>> answers;
    std::string lost;
  };
  const Case cases[] = {
      {"refused",
       {Fail(Errorf("{}: controlplane: HTTP 404", ErrRenewalRefused))},
       "the lease renewal was refused: controlplane: HTTP 404"},
      {"taken over", {false}, "another machine took over the run lease"},
      // TTL 10 min, heartbeat 10 ms, calls 15 s: given up 9.5 minutes after
      // the last renewal; each renewal takes a minute of the clock, so the
      // tenth failure is the one past it.
      {"failing until it would expire",
       std::deque<Result<bool>>(10, Fail(Errorf("connection reset"))),
       "the run lease could not be renewed before it expires: connection reset"},
  };
  for (const auto& c : cases) {
    Beats b;
    b.answer_takes = 1min;
    b.answers = c.answers;
    auto stop = b.Start();
    // The first beat; each answer then outlasts the interval, so the next
    // beat follows at once, until the lease is lost.
    b.Beat(1);
    ASSERT_TRUE(b.AwaitLost()) << c.name;
    stop();
    EXPECT_EQ(b.Lost(), std::vector<std::string>{c.lost}) << c.name;
    // The task ended with the loss: one wait before each renewal, none after.
    EXPECT_EQ(b.Renewals().size(), c.answers.size()) << c.name;
    EXPECT_EQ(b.clock->Waits().size(), c.answers.size()) << c.name;
    EXPECT_EQ(b.Warnings(), c.answers.size() - 1) << c.name;
  }
}

TEST(HeartbeatTest, TicksDelayedPastTheLimitLoseTheLease) {
  // The machine slept: the first tick comes 9m31s after the last renewal,
  // past the 9m30s after which the lease is given up.
  Beats b;
  auto stop = b.Start(b.clock->WallNow() - 9min - 31s + b.heartbeat);
  b.Beat(1);
  ASSERT_TRUE(b.AwaitLost());
  stop();
  EXPECT_TRUE(b.Renewals().empty());
  EXPECT_EQ(
      b.Lost(),
      std::vector<std::string>{
          "the run lease was last renewed 9m31s ago and may expire before it can be renewed again"});
}

// Against answers that take half the interval, beats keep their schedule
// instead of drifting by the answer time; an answer longer than the interval
// is followed by the next beat at once, and the schedule starts again from
// there.
TEST(HeartbeatTest, BeatsKeepTheirSchedule) {
  Beats b;
  b.heartbeat = 200ms;
  b.takes = {100ms, 100ms, 100ms, 100ms, 100ms, 100ms, 300ms};
  auto stop = b.Start();
  for (size_t i = 1; i <= 7; ++i) {
    ASSERT_TRUE(b.clock->AwaitWaits(i));
    b.clock->Advance(i == 1 ? 200ms : 100ms);  // to the next beat of the schedule
  }
  // The seventh answer took 300 ms: the eighth beat came at once.
  ASSERT_TRUE(b.clock->AwaitWaits(9));
  b.clock->Advance(200ms);
  ASSERT_TRUE(b.clock->AwaitWaits(10));
  stop();
  EXPECT_EQ(b.Renewals(), (std::vector<std::chrono::nanoseconds>{200ms, 400ms, 600ms, 800ms, 1000ms,
                                                                 1200ms, 1400ms, 1700ms, 1900ms}));
  EXPECT_EQ(b.clock->Waits(),
            (std::vector<std::chrono::nanoseconds>{200ms, 100ms, 100ms, 100ms, 100ms, 100ms, 100ms,
                                                   0ms, 200ms, 200ms}));
}

// Stopping cuts off a renewal in flight instead of waiting for its answer.
TEST(HeartbeatTest, StopCutsARenewalOff) {
  auto clock = std::make_shared<FakeClock>();
  LeaseOptions opts;
  opts.TTL = 10min;
  opts.Heartbeat = 1s;
  opts.CallTimeout = 1min;
  opts.Clock = clock;
  std::mutex mu;
  std::condition_variable changed;
  bool in_flight = false;
  Error ended;
  auto stop = StartHeartbeat(
      opts, clock->WallNow(),
      [&](const Context& ctx) -> Result<bool> {
        {
          std::lock_guard lock(mu);
          in_flight = true;
        }
        changed.notify_all();
        ctx.Wait();  // an answer that never comes
        std::lock_guard lock(mu);
        ended = ctx.Err();
        return Fail(ctx.Err());
      },
      [](const Error&) { ADD_FAILURE() << "a stopped heartbeat lost its lease"; });
  ASSERT_TRUE(clock->AwaitWaits(1));
  clock->Advance(1s);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 1min, [&] { return in_flight; }));
  }
  stop();
  std::lock_guard lock(mu);
  // Cancelled by the stop, not ended by the call's two-minute time-out.
  EXPECT_TRUE(Is(ended, ErrCanceled)) << ended.Message();
}

TEST(HeartbeatTest, DerivedLimits) {
  LeaseOptions opts;
  opts.TTL = 60s;
  opts.Heartbeat = 15s;
  opts.CallTimeout = 7500ms;
  EXPECT_EQ(opts.giveUpAfter(), 30s);
  const LeaseOptions defaults;
  EXPECT_EQ(defaults.Name, "backup-run");
  EXPECT_EQ(defaults.giveUpAfter(), 10min - 1min - 30s);
}

}  // namespace
}  // namespace stw::coordination
