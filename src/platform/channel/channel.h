// An unbuffered channel between tasks: Send waits until a receiver has taken
// the value, so a sender never runs ahead of its consumer by more than the
// value in hand.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/context/context.h"

namespace stw {

template <typename T>
class Channel {
 public:
  // Hands value to a receiver; false when the channel was closed or ctx
  // ended first (the value is then dropped).
  bool Send(const Context& ctx, T value) {
    DoneCallback wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    slot_ = std::move(value);
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_ || ctx.Done(); });
    if (taken_ >= ticket) return true;
    slot_.reset();  // nobody took it
    return false;
  }

  // The next value, or nothing once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  // Whether a sender's value waits to be received, so that the next Receive
  // returns at once.
  bool Waiting() {
    std::lock_guard lock(mu_);
    return slot_.has_value();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace stw
