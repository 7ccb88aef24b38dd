// How the REST requests of one token are spread out: at most so many in
// flight at once and so many started in any minute, as GitHub's secondary
// rate limits ask of an integration. One pacer serves every client of a run,
// so that the bounds hold across them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace stw::githubapi {

struct PaceLimits {
  int MaxInFlight = 0;  // requests of one token in flight at once; 0 or less: no bound
  int PerMinute = 0;    // requests of one token started in any minute; 0 or less: no pace
};

class Pacer {
 public:
  explicit Pacer(PaceLimits limits);

  // One request's place among its token's: freed when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class Pacer;
    Slot(Pacer* pacer, std::string token) : pacer_(pacer), token_(std::move(token)) {}
    Pacer* pacer_;
    std::string token_;
  };

  // Waits until token has a request in flight fewer than the bound and has
  // started fewer than the pace in the last minute; fails only when ctx
  // ends first.
  Result<Slot> Acquire(const Context& ctx, const std::string& token);

  // Replaceable for tests: the clock the minute is measured by, and the
  // sleep that waits for it (false when ctx ended first).
  std::function<Context::Clock::time_point()> Clock;
  std::function<bool(const Context&, std::chrono::nanoseconds)> Sleep;

 private:
  struct Lane {
    int in_flight = 0;
    std::deque<Context::Clock::time_point> started;  // within the last minute, oldest first
  };
  void Release(const std::string& token);

  const PaceLimits limits_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::map<std::string, Lane, std::less<>> lanes_;  // by token
};

}  // namespace stw::githubapi
