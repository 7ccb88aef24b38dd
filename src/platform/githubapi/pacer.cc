#include "platform/githubapi/pacer.h"

namespace stw::githubapi {

using namespace std::chrono_literals;

Pacer::Pacer(PaceLimits limits) : limits_(limits) {
  Clock = [] { return Context::Clock::now(); };
  Sleep = [](const Context& ctx, std::chrono::nanoseconds d) {
    return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  };
}

Pacer::Slot::Slot(Slot&& other) noexcept
    : pacer_(std::exchange(other.pacer_, nullptr)), token_(std::move(other.token_)) {}

Pacer::Slot::~Slot() {
  if (pacer_ != nullptr) pacer_->Release(token_);
}

Result<Pacer::Slot> Pacer::Acquire(const Context& ctx, const std::string& token) {
  const DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  Lane& lane = lanes_[token];
  for (;;) {
    freed_.wait(lock, [&] {
      return ctx.Done() || limits_.MaxInFlight <= 0 || lane.in_flight < limits_.MaxInFlight;
    });
    if (Error ended = ctx.Err())
      return Fail(Errorf("githubapi: wait to send a request: {}", ended));
    if (limits_.PerMinute > 0) {
      const auto now = Clock();
      while (!lane.started.empty() && lane.started.front() + 1min <= now) lane.started.pop_front();
      if (lane.started.size() >= static_cast<size_t>(limits_.PerMinute)) {
        const auto wait = lane.started.front() + 1min - now;
        lock.unlock();
        const bool slept = Sleep(ctx, wait);
        lock.lock();
        if (!slept) return Fail(Errorf("githubapi: wait to send a request: {}", ctx.Err()));
        continue;  // another may have taken the place meanwhile
      }
      lane.started.push_back(now);
    }
    ++lane.in_flight;
    return Slot(this, token);
  }
}

void Pacer::Release(const std::string& token) {
  std::lock_guard lock(mu_);
  --lanes_.find(token)->second.in_flight;
  freed_.notify_all();
}

}  // namespace stw::githubapi
