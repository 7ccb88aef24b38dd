// A clock that moves only when the test moves it, for the loops that pause,
// beat and count budgets. Waiters on other threads are woken when the time
// they wait for is reached or their context ends, and contexts with a
// deadline on this clock end when it reaches the deadline; the test knows a
// loop has reached its wait, or set its deadline, through AwaitWaits and
// AwaitDeadlines, which are bounded by real time of their own (kHangBound)
// so that a loop that never gets there fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/context/clock.h"

namespace stw::testing {

class FakeClock final : public Clock {
 public:
  enum class Mode {
    kManual,          // only Advance moves the time
    kAdvancesOnWait,  // every wait moves the time to its end at once, for code on one thread
  };

  explicit FakeClock(Mode mode = Mode::kManual);

  TimePoint Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  bool WaitUntil(const Context& ctx, TimePoint at) const override;
  Derived WithDeadline(const Context& parent, TimePoint at) const override;

  // Where the clock started.
  TimePoint Start() const { return start_; }
  std::chrono::system_clock::time_point WallStart() const { return wall_start_; }
  // How far the clock has moved since it started.
  std::chrono::nanoseconds Elapsed() const;

  void Advance(std::chrono::nanoseconds d);
  // Waits (for at most kHangBound of real time) until n waits have begun in
  // all; false when they have not.
  [[nodiscard]] bool AwaitWaits(size_t n) const;
  // Every wait begun so far, as how long it was to last when it began (zero
  // or less: the time had already come).
  std::vector<std::chrono::nanoseconds> Waits() const;
  // As AwaitWaits and Waits, for the deadlines set on this clock.
  [[nodiscard]] bool AwaitDeadlines(size_t n) const;
  std::vector<std::chrono::nanoseconds> Deadlines() const;

 private:
  struct Pending {
    TimePoint at;
    std::function<void()> expire;
  };
  // Under mu_: takes out the deadlines that have come, to be expired once
  // the lock is let go (ending a context runs its callbacks).
  std::vector<std::function<void()>> takeDue() const;

  const Mode mode_;
  const TimePoint start_;
  const std::chrono::system_clock::time_point wall_start_;
  mutable std::mutex mu_;
  // the time moved, a wait began, a deadline was set or a context ended
  mutable std::condition_variable changed_;
  mutable TimePoint now_;  // moved by waits too in kAdvancesOnWait
  mutable std::vector<std::chrono::nanoseconds> waits_;
  mutable std::vector<std::chrono::nanoseconds> deadlines_;
  mutable std::vector<Pending> pending_;  // deadlines not yet come
};

}  // namespace stw::testing
