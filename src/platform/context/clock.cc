/*
 * Implements Clock on the machine's steady and system clocks and gives the whole process one
 * shared instance, leaving the waits and deadlines themselves to Context.
 */
#include "platform/context/clock.h"

namespace stw {
namespace {

class MachineClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  bool WaitUntil(const Context& ctx, TimePoint at) const override {
    const auto left = at - Now();
    // A moment already reached needs no sleep, but an ended context still makes the result false.
    if (left <= TimePoint::duration::zero()) return !ctx.Done();
    return ctx.SleepFor(left);
  }
  Derived WithDeadline(const Context& parent, TimePoint at) const override {
    return stw::WithDeadline(parent, at);
  }
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const auto clock = std::make_shared<const MachineClock>();
  return clock;
}

}  // namespace stw
