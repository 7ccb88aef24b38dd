#include "tests/support/fake_clock.h"

#include <atomic>
#include <memory>

#include "tests/support/bounded.h"

namespace stw::testing {
namespace {

void Expire(const std::vector<std::function<void()>>& due) {
  for (const auto& expire : due) expire();
}

}  // namespace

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
    const auto due = takeDue();
    lock.unlock();
    Expire(due);
    return true;
  }
  changed_.wait(lock, [&] { return ended->load() || now_ >= at; });
  return !ended->load();
}

Derived FakeClock::WithDeadline(const Context& parent, TimePoint at) const {
  Expiring expiring = WithExpiry(parent);
  bool come = false;
  {
    std::lock_guard lock(mu_);
    deadlines_.push_back(at - now_);
    come = at <= now_;
    if (!come) pending_.push_back({at, expiring.expire});
  }
  changed_.notify_all();
  if (come) expiring.expire();
  return {std::move(expiring.ctx), std::move(expiring.cancel)};
}

std::vector<std::function<void()>> FakeClock::takeDue() const {
  std::vector<std::function<void()>> due;
  std::erase_if(pending_, [&](Pending& p) {
    if (p.at > now_) return false;
    due.push_back(std::move(p.expire));
    return true;
  });
  return due;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    due = takeDue();
  }
  changed_.notify_all();
  Expire(due);
}

bool FakeClock::AwaitWaits(size_t n) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kHangBound, [&] { return waits_.size() >= n; });
}

std::vector<std::chrono::nanoseconds> FakeClock::Waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

bool FakeClock::AwaitDeadlines(size_t n) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kHangBound, [&] { return deadlines_.size() >= n; });
}

std::vector<std::chrono::nanoseconds> FakeClock::Deadlines() const {
  std::lock_guard lock(mu_);
  return deadlines_;
}

}  // namespace stw::testing
