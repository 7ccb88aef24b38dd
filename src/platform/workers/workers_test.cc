#include "platform/workers/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace stw {
namespace {

struct PoolCase {
  size_t count, workers;
  size_t busiest;  // how many jobs run at once
};

class RunWorkersTest : public ::testing::TestWithParam<PoolCase> {};

// Every job runs once, and the pool keeps exactly as many threads busy as
// it may: each of the first jobs waits (with a bound of its own) until all
// the threads it may have are busy.
TEST_P(RunWorkersTest, RunsEveryJobOnceOnAsManyThreadsAsItMay) {
  const PoolCase c = GetParam();
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int> runs(c.count, 0);
  size_t busy = 0, busiest = 0;
  bool filled = false;
  RunWorkers(c.count, c.workers, [&](size_t i) {
    std::unique_lock lock(mu);
    ++runs[i];
    busiest = std::max(busiest, ++busy);
    if (busy == c.busiest) filled = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return filled; });
    --busy;
  });
  EXPECT_EQ(busiest, c.busiest);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), static_cast<long>(c.count));
}

INSTANTIATE_TEST_SUITE_P(Pools, RunWorkersTest,
                         ::testing::Values(PoolCase{0, 4, 0}, PoolCase{1, 4, 1}, PoolCase{3, 8, 3},
                                           PoolCase{40, 4, 4}, PoolCase{5, 1, 1}),
                         [](const auto& param_info) {
                           return "Jobs" + std::to_string(param_info.param.count) + "Workers" +
                                  std::to_string(param_info.param.workers);
                         });

}  // namespace
}  // namespace stw
