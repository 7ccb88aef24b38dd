#include "services/stowline-worker/commands/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace stw::commands {
namespace {

using namespace std::chrono_literals;

// The checks run in a child process, where the test may send itself signals.
void InterruptTwice() {
  auto [second, again] = WithCancel(Background());
  auto [ctx, cancel] = WithCancel(WithSecondStop(Background(), second));
  {
    SignalCanceller signals(std::move(cancel), std::move(again));
    kill(getpid(), SIGINT);
    if (ctx.SleepFor(10s)) std::_Exit(3);  // the first signal never cancelled
    if (SecondStop(ctx).Done()) std::_Exit(5);
    kill(getpid(), SIGTERM);
    if (SecondStop(WithoutCancel(ctx)).SleepFor(10s)) std::_Exit(6);  // the second did not hurry
    kill(getpid(), SIGINT);
    std::this_thread::sleep_for(50ms);
  }
  std::_Exit(Is(ctx.Err(), ErrCanceled) ? 0 : 4);
}

TEST(SignalsDeathTest, FirstSignalCancelsTheSecondHurriesAndLaterOnesDoNotKill) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InterruptTwice(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace stw::commands
