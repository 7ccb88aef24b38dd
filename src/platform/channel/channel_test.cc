#include "platform/channel/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/channel/once.h"

namespace stw {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, DeliversEveryValueOnceAndClosesAfterDraining) {
  Channel<int> ch;
  std::atomic<int> sum{0};
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) EXPECT_TRUE(ch.Send(Background(), t * 1000 + i));
    });
  }
  std::jthread closer([&] {
    senders.clear();
    ch.Close();
  });
  int count = 0;
  while (auto v = ch.Receive()) {
    sum += *v;
    ++count;
  }
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(sum.load(), (0 + 1000 + 2000 + 3000) * 250 + 4 * (249 * 250 / 2));
}

TEST(ChannelTest, SendWaitsForAReceiverAndStopsWithItsContext) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> returned{false};
  std::jthread sender([&, c = ctx] {
    EXPECT_FALSE(ch.Send(c, 1));
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  cancel();
  sender.join();
  EXPECT_TRUE(returned.load());
  ch.Close();
  EXPECT_FALSE(ch.Receive().has_value());
  EXPECT_FALSE(ch.Send(Background(), 2));
}

TEST(OnceTest, TheFirstDeliveryCountsAndAnEndedWaitReturnsNothing) {
  Once<int> once;
  std::vector<std::thread> senders;
  std::atomic<int> kept = 0;
  for (int i = 1; i <= 4; ++i) senders.emplace_back([&, i] { kept += once.Deliver(i) ? 1 : 0; });
  const std::optional<int> got = once.Wait(Background());
  for (auto& t : senders) t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(once.Wait(Background()), got);

  Once<int> never;
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(never.Wait(ctx).has_value());
}

}  // namespace
}  // namespace stw
