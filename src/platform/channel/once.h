// A result that one of several tasks delivers and another awaits: only the
// first delivery counts, and the wait ends early when its context does.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context/context.h"

namespace stw {

template <typename T>
class Once {
 public:
  // Keeps value unless one was delivered before; whether it was kept.
  bool Deliver(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    changed_.notify_all();
    return true;
  }

  // The delivered value, or nothing when ctx ended first.
  std::optional<T> Wait(const Context& ctx) {
    DoneCallback wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return value_.has_value() || ctx.Done(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<T> value_;
};

}  // namespace stw
