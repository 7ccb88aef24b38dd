#include "platform/channel/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace stw
