#include <mutex>
#include <random>

#include "platform/gitexec/gitexec.h"

namespace stw::gitexec {
namespace {

using namespace std::chrono_literals;

// A uniform draw from [0, n], shared by every task of the process.
int64_t Draw(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n)(generator);
}

}  // namespace

std::chrono::nanoseconds Backoff(const RetryPolicy& policy, int attempt) {
  const auto base = policy.BaseDelay > 0ns ? policy.BaseDelay : std::chrono::nanoseconds(2s);
  const auto cap = policy.MaxDelay > 0ns ? policy.MaxDelay : std::chrono::nanoseconds(30s);
  auto d = base;
  for (int i = 1; i < attempt && d < cap; ++i) d *= 2;
  if (d > cap) d = cap;
  const int64_t half = d.count() / 2;
  return std::chrono::nanoseconds(half + Draw(d.count() - half));
}

Status Retry(const Context& ctx, const RetryPolicy& policy,
             const std::function<Status(const Context&)>& fn) {
  const int attempts = policy.Attempts > 0 ? policy.Attempts : 4;
  const std::shared_ptr<const Clock> clock = OrSystemClock(policy.Clock);
  for (int attempt = 1;; ++attempt) {
    Status status = fn(ctx);
    if (status) return status;
    const stw::Error last = status.error();
    if (!IsTransient(last) || ctx.Err()) return status;
    if (attempt == attempts) return Fail(Errorf("gave up after {} attempts: {}", attempt, last));
    if (!clock->SleepFor(ctx, Backoff(policy, attempt))) {
      return Fail(Errorf("retry stopped: {}; last error: {}", ctx.Err(), last));
    }
  }
}

}  // namespace stw::gitexec
