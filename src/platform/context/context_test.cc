#include "platform/context/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

namespace stw {
namespace {

using namespace std::chrono_literals;

inline constexpr Sentinel ErrLeaseLost{"lease lost"};

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.SleepFor(1ms));
  EXPECT_FALSE(Readable(bg.DoneFd()));
}

TEST(ContextTest, CancelEndsTheContextAndItsDescendants) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  Context grandchild = WithValue(child, &ErrLeaseLost, std::string("v"));
  const int fd = grandchild.DoneFd();
  EXPECT_FALSE(child.Err());
  EXPECT_FALSE(Readable(fd));

  cancel();
  for (const Context* ctx : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(Is(ctx->Err(), ErrCanceled));
    EXPECT_TRUE(Is(ctx->Cause(), ErrCanceled));
  }
  EXPECT_TRUE(Readable(fd));
  EXPECT_FALSE(grandchild.SleepFor(1h));
}

TEST(ContextTest, CancellingAChildLeavesTheParentLive) {
  auto [parent, cancel] = WithCancel(Background());
  {
    auto [child, cancel_child] = WithCancel(parent);
    cancel_child();
    EXPECT_TRUE(child.Done());
  }
  EXPECT_FALSE(parent.Err());
}

TEST(ContextTest, CancelFunctionCancelsWhenDestroyed) {
  Context kept = Background();
  {
    auto [ctx, cancel] = WithCancel(Background());
    kept = ctx;
  }
  EXPECT_TRUE(Is(kept.Err(), ErrCanceled));
}

TEST(ContextTest, CauseReachesDescendantsAndFirstCancelWins) {
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancel(ctx);
  cancel(Errorf("run: {}", ErrLeaseLost));
  cancel(Errorf("second"));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_FALSE(Is(ctx.Err(), ErrLeaseLost));
  EXPECT_TRUE(Is(ctx.Cause(), ErrLeaseLost));
  EXPECT_TRUE(Is(child.Cause(), ErrLeaseLost));
  EXPECT_EQ(child.Cause().Message(), "run: lease lost");
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancelCause(Background());
  cancel(Error(ErrLeaseLost));
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(child.Cause(), ErrLeaseLost));
}

TEST(ContextTest, DeadlinePassesAndIsInheritedWhenEarlier) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  auto [later, cancel_later] = WithTimeout(ctx, 1h);
  auto [sooner, cancel_sooner] = WithTimeout(ctx, 10ms);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  EXPECT_LT(*sooner.Deadline(), *ctx.Deadline());

  sooner.Wait();
  EXPECT_TRUE(Is(sooner.Err(), ErrDeadlineExceeded));
  later.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(later.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(later.Cause(), ErrDeadlineExceeded));
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

// A deadline kept on another clock ends its context as a passed deadline
// does, and its children with it; the parent still ends it before that.
TEST(ContextTest, AnExpiredContextEndsAsAPassedDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 1h);
  const Expiring expiring = WithExpiry(parent);
  auto [child, cancel_child] = WithCancel(expiring.ctx);
  EXPECT_EQ(expiring.ctx.Deadline(), parent.Deadline());
  EXPECT_FALSE(expiring.ctx.Done());
  expiring.expire();
  EXPECT_TRUE(Is(expiring.ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(expiring.ctx.Cause(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(parent.Done());

  const Expiring cancelled = WithExpiry(parent);
  cancel_parent();
  cancelled.expire();
  EXPECT_TRUE(Is(cancelled.ctx.Err(), ErrCanceled));

  std::function<void()> outliving = WithExpiry(Background()).expire;
  outliving();  // its context is gone: nothing to end
}

TEST(ContextTest, WithoutCancelKeepsValuesButNeverEnds) {
  static const int kKey = 0;
  auto [ctx, cancel] = WithTimeout(Background(), 1h);
  Context valued = WithValue(ctx, &kKey, std::string("req-1"));
  Context detached = WithoutCancel(valued);
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(child.Err());
  ASSERT_NE(detached.Value<std::string>(&kKey), nullptr);
  EXPECT_EQ(*detached.Value<std::string>(&kKey), "req-1");
  EXPECT_EQ(detached.Value<int>(&kKey), nullptr);
  static const int kOther = 0;
  EXPECT_EQ(detached.Value<std::string>(&kOther), nullptr);
}

TEST(ContextTest, OnDoneRunsOnceUnlessStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0, stopped_runs = 0;
  DoneCallback callback = ctx.OnDone([&] { ++runs; });
  DoneCallback stopped = ctx.OnDone([&] { ++stopped_runs; });
  EXPECT_TRUE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped_runs, 0);
  EXPECT_FALSE(callback.Stop());

  int late = 0;
  DoneCallback after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, SleepForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // False: the cancellation ended it, an hour before its end.
  EXPECT_FALSE(ctx.SleepFor(1h));
}

TEST(ContextTest, ConcurrentDerivingAndCancellingIsSafe) {
  auto [root, cancel] = WithCancel(Background());
  std::atomic<int> ended{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, root = root] {
      for (int i = 0; i < 200; ++i) {
        auto [child, cancel_child] = WithTimeout(root, std::chrono::microseconds(i % 7));
        DoneCallback cb = child.OnDone([&] { ended.fetch_add(1); });
        if (i % 3 == 0) cancel_child();
        child.SleepFor(std::chrono::microseconds(50));
      }
    });
  }
  std::this_thread::sleep_for(2ms);
  cancel();
  threads.clear();
  EXPECT_GT(ended.load(), 0);
  EXPECT_TRUE(root.Done());
}

}  // namespace
}  // namespace stw
