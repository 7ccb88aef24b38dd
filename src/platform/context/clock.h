// Where timed loops read the time and wait: the machine's clocks, or a
// test's clock, which moves only when the test moves it, so that what a loop
// does at each moment can be asserted exactly.
#pragma once

#include <chrono>
#include <memory>

#include "platform/context/context.h"

namespace stw {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The monotonic time that schedules, pauses and budgets are counted on.
  virtual TimePoint Now() const = 0;
  // The calendar time, for times compared with those another machine keeps.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Waits until at, or until ctx ends; false when ctx ended first.
  virtual bool WaitUntil(const Context& ctx, TimePoint at) const = 0;

  // A context that ends with parent, or when this clock reaches at: then as
  // a passed deadline ends one (ErrDeadlineExceeded).
  virtual Derived WithDeadline(const Context& parent, TimePoint at) const = 0;

  bool SleepFor(const Context& ctx, std::chrono::nanoseconds d) const {
    return WaitUntil(ctx, After(d));
  }
  Derived WithTimeout(const Context& parent, std::chrono::nanoseconds d) const {
    return WithDeadline(parent, After(d));
  }

 private:
  TimePoint After(std::chrono::nanoseconds d) const {
    return Now() + std::chrono::duration_cast<TimePoint::duration>(d);
  }
};

// The machine's clocks; the same object for the whole process.
std::shared_ptr<const Clock> SystemClock();

// clock, or the machine's clocks when it is null.
inline std::shared_ptr<const Clock> OrSystemClock(std::shared_ptr<const Clock> clock) {
  return clock ? std::move(clock) : SystemClock();
}

}  // namespace stw
