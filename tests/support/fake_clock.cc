#include "tests/support/fake_clock.h"

#include <atomic>
#include <memory>

namespace stw::testing {

using namespace std::chrono_literals;

FakeClock::FakeClock(Mode mode)
    : mode_(mode),
      // A fixed origin far from zero, so that time points before it are valid.
      start_(TimePoint(std::chrono::hours(24 * 365))),
      wall_start_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)),
      now_(start_) {}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_start_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

std::chrono::nanoseconds FakeClock::Elapsed() const {
  std::lock_guard lock(mu_);
  return now_ - start_;
}

bool FakeClock::WaitUntil(const Context& ctx, TimePoint at) const {
  // The context's callback only sets a flag and wakes the waiter: it never
  // reads the context under this clock's lock.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const DoneCallback on_done = ctx.OnDone([this, ended] {
    ended->store(true);
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  waits_.push_back(at - now_);
  changed_.notify_all();
  if (mode_ == Mode::kAdvancesOnWait) {
    if (ended->load()) return false;
    now_ = std::max(now_, at);
    return true;
  }
  changed_.wait(lock, [&] { return ended->load() || now_ >= at; });
  return !ended->load();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  changed_.notify_all();
}

bool FakeClock::AwaitWaits(size_t n) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, 1min, [&] { return waits_.size() >= n; });
}

std::vector<std::chrono::nanoseconds> FakeClock::Waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

}  // namespace stw::testing
