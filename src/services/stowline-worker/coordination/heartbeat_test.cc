#include "services/stowline-worker/coordination/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace stw::coordination {
namespace {

using namespace std::chrono_literals;

// A heartbeat every 10 ms whose renewals answer from a script, on a clock
// that advances a minute per renewal, with what it logs and loses recorded.
struct Beats {
  std::mutex mu;
  std::deque<Result<bool>> answers;
  std::vector<std::string> lost;
  std::ostringstream log_out;
  std::atomic<int> renewals = 0;
  TimePoint start = std::chrono::system_clock::now();
  std::atomic<int64_t> minutes = 0;

  StopHeartbeat Start(std::chrono::nanoseconds ttl = 10min) {
    LeaseOptions opts;
    opts.TTL = ttl;
    opts.Heartbeat = 10ms;
    opts.CallTimeout = 15s;
    opts.Log = logging::Logger(logging::Level::kInfo, &log_out);
    return StartHeartbeat(
        opts, start,
        [this](const Context&) -> Result<bool> {
          std::lock_guard lock(mu);
          ++renewals;
          ++minutes;
          if (answers.empty()) return true;
          Result<bool> a = answers.front();
          answers.pop_front();
          return a;
        },
        [this](const Error& why) {
          std::lock_guard lock(mu);
          lost.push_back(why.Message());
        },
        [this] { return start + std::chrono::minutes(minutes.load()); });
  }
  void WaitForRenewals(int n) {
    for (int i = 0; i < 500 && renewals < n; ++i) std::this_thread::sleep_for(5ms);
  }
  std::vector<std::string> Lost() {
    std::lock_guard lock(mu);
    return lost;
  }
};

TEST(HeartbeatTest, PassingFailuresAreRetriedWithAWarning) {
  Beats b;
  b.answers = {Fail(Errorf("connection reset")), Fail(Errorf("connection reset")), true};
  auto stop = b.Start();
  b.WaitForRenewals(4);
  stop();
  EXPECT_TRUE(b.Lost().empty());
  size_t warnings = 0;
  for (size_t at = b.log_out.str().find("Could not renew the run lease; retrying");
       at != std::string::npos;
       at = b.log_out.str().find("Could not renew the run lease; retrying", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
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
      // the last renewal; each renewal takes a minute of the clock.
      {"failing until it would expire",
       std::deque<Result<bool>>(10, Fail(Errorf("connection reset"))),
       "the run lease could not be renewed before it expires: connection reset"},
  };
  for (const auto& c : cases) {
    Beats b;
    b.answers = c.answers;
    auto stop = b.Start();
    b.WaitForRenewals(static_cast<int>(c.answers.size()));
    std::this_thread::sleep_for(50ms);  // no further renewal comes
    const int renewals = b.renewals;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(b.renewals, renewals) << c.name;
    stop();
    EXPECT_EQ(b.Lost(), std::vector<std::string>{c.lost}) << c.name;
  }
}

TEST(HeartbeatTest, TicksDelayedPastTheLimitLoseTheLease) {
  // The machine slept: the first tick comes 9m31s after the last renewal,
  // past the 9m30s after which the lease is given up.
  LeaseOptions opts;
  opts.TTL = 10min;
  opts.Heartbeat = 10ms;
  opts.CallTimeout = 15s;
  const TimePoint renewed = std::chrono::system_clock::now() - 9min - 31s;
  std::vector<std::string> lost;
  std::mutex mu;
  auto stop = StartHeartbeat(
      opts, renewed, [](const Context&) -> Result<bool> { return true; },
      [&](const Error& why) {
        std::lock_guard lock(mu);
        lost.push_back(why.Message());
      });
  std::this_thread::sleep_for(100ms);
  stop();
  EXPECT_EQ(
      lost,
      std::vector<std::string>{
          "the run lease was last renewed 9m31s ago and may expire before it can be renewed again"});
}

// Against answers that take half the interval, beats keep their schedule
// instead of drifting by the answer time; and stopping cuts off a renewal
// in flight instead of waiting for its answer.
TEST(HeartbeatTest, BeatsKeepTheirScheduleAndStopCutsARenewalOff) {
  LeaseOptions opts;
  opts.TTL = 10min;
  opts.Heartbeat = 200ms;
  opts.CallTimeout = 1min;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> beats;
  std::atomic<bool> hang = false;
  const auto started = std::chrono::steady_clock::now();
  auto stop = StartHeartbeat(
      opts, std::chrono::system_clock::now(),
      [&](const Context& ctx) -> Result<bool> {
        {
          std::lock_guard lock(mu);
          beats.push_back(std::chrono::steady_clock::now());
        }
        ctx.SleepFor(hang ? std::chrono::steady_clock::duration(1h) : 100ms);
        return true;
      },
      [](const Error&) {});
  for (;;) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    if (beats.size() >= 6) break;
  }
  size_t seen = 0;
  {
    std::lock_guard lock(mu);
    seen = beats.size();
    // Six beats of a 200 ms schedule start 1.2 s after the heartbeat; had each
    // waited its interval after the answer, 1.7 s.
    EXPECT_LT(beats[5] - started, 1450ms);
    hang = true;
  }
  for (;;) {  // until a renewal hangs
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    if (beats.size() > seen) break;
  }
  const auto stopping = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 30s);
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
