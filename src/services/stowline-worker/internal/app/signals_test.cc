#include "services/stowline-worker/internal/app/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace stw::app {
namespace {

using namespace std::chrono_literals;

// The checks run in a child process, where the test may send itself signals.
void InterruptTwice() {
  auto [ctx, cancel] = WithCancel(Background());
  {
    SignalCanceller signals(std::move(cancel));
    kill(getpid(), SIGINT);
    if (ctx.SleepFor(10s)) std::_Exit(3);  // the first signal never cancelled
    kill(getpid(), SIGINT);
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(50ms);
  }
  std::_Exit(Is(ctx.Err(), ErrCanceled) ? 0 : 4);
}

TEST(SignalsDeathTest, FirstSignalCancelsAndLaterOnesDoNotKill) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InterruptTwice(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace stw::app
