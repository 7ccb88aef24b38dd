// Waits in tests with a bound of their own: a generous one that tells a hang
// from a slow machine, never a speed to meet. A wait that reaches it fails the
// test and ends the test program, since what hangs still uses the objects of
// the test that waits for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <utility>

namespace stw::testing {

inline constexpr std::chrono::minutes kHangBound{1};

// Fails the test and ends the program unless a bounded wait reached what it
// waited for (what names it): returning would leave the test's threads
// waiting on objects about to go.
inline void Reached(bool reached, std::string_view what) {
  if (reached) return;
  ADD_FAILURE() << what << " did not come within " << kHangBound.count() << " minute: it hangs";
  std::fflush(nullptr);
  std::abort();
}

// What done holds once it is ready; what hangs names it in the failure.
template <typename T>
T Await(std::future<T>& done, std::string_view what) {
  Reached(done.wait_for(kHangBound) == std::future_status::ready, what);
  return done.get();
}

// Runs fn on a thread of its own and returns what it returns, bounded as
// Await is.
template <typename F>
auto Bounded(std::string_view what, F&& fn) {
  auto done = std::async(std::launch::async, std::forward<F>(fn));
  return Await(done, what);
}

// Whether done() became true within kHangBound, asked every millisecond: for
// what a test can see only by looking (a thread it does not own has ended).
[[nodiscard]] inline bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace stw::testing
