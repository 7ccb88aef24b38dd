// Cancellation contexts: a tree of handles that end together. A context ends
// when it is cancelled (with an optional cause), when its deadline passes, or
// when its parent ends. Long operations watch it by polling Err(), sleeping
// through SleepFor(), waiting on DoneFd() or registering OnDone().
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/errors/errors.h"

namespace stw {

inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

namespace context_internal {
struct State;
struct Registration;
}  // namespace context_internal

// Unregisters an OnDone callback when destroyed. Once the destructor returns
// the callback is not running and will never run.
class DoneCallback {
 public:
  DoneCallback() = default;
  explicit DoneCallback(std::shared_ptr<context_internal::Registration> registration);
  DoneCallback(DoneCallback&&) noexcept = default;
  DoneCallback& operator=(DoneCallback&& other) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback();

  // Stops the callback; true when it had not run yet.
  bool Stop();

 private:
  std::shared_ptr<context_internal::Registration> registration_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No error while the context is live; ErrCanceled or ErrDeadlineExceeded
  // once it has ended.
  Error Err() const;
  // Why the context ended: the cause given to a cancel-with-cause function,
  // else the same as Err().
  Error Cause() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d or until the context ends; false when it ended first.
  bool SleepFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // A file descriptor that becomes readable when the context ends, for poll().
  // It stays open as long as any handle to this context exists. A context that
  // can never end (Background, WithoutCancel) still returns a valid descriptor.
  int DoneFd() const;

  // Runs fn once the context ends (at once, on this thread, when it already
  // has). fn runs on the thread that ends the context and must be brief.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  // The value stored under key by WithValue on this context or an ancestor.
  template <typename T>
  const T* Value(const void* key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<context_internal::State> state) : state_(std::move(state)) {}
  const std::any* FindValue(const void* key) const;
  std::shared_ptr<context_internal::State> state_;
};

// Cancels its context when called or destroyed, so a derived context ends on
// every way out of the scope that made it.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<context_internal::State> state) : state_(std::move(state)) {}
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();

  void operator()() const;
  // Cancels with a cause that Cause() reports; Err() is still ErrCanceled.
  void operator()(const Error& cause) const;

 private:
  std::shared_ptr<context_internal::State> state_;
};

// The root of every context tree: never ends, has no values and no deadline.
Context Background();

struct Derived {
  Context ctx;
  CancelFunc cancel;
};

Derived WithCancel(const Context& parent);
// As WithCancel; the cancel function takes the cause (cancel(cause)).
Derived WithCancelCause(const Context& parent);
Derived WithDeadline(const Context& parent, Context::Clock::time_point deadline);
Derived WithTimeout(const Context& parent, Context::Clock::duration timeout);

// A context that ends with its parent, when cancelled, or when expire is
// called, then as a passed deadline ends one (Err() and Cause() are
// ErrDeadlineExceeded): for deadlines kept on a clock other than the
// machine's. Deadline() stays the parent's. expire holds the context weakly.
struct Expiring {
  Context ctx;
  CancelFunc cancel;
  std::function<void()> expire;
};
Expiring WithExpiry(const Context& parent);

// A context with the parent's values that never ends, for work that must
// finish even when the parent was cancelled (final reports).
Context WithoutCancel(const Context& parent);

// A context that ends with its parent and also carries value under key. Keys
// are the addresses of objects private to the module that reads them.
Context WithValue(const Context& parent, const void* key, std::any value);

}  // namespace stw
