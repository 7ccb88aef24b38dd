#include "platform/workers/workers.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace stw {

void RunWorkers(size_t count, size_t workers, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::vector<std::jthread> threads;
  for (size_t w = 0; w < std::min(workers, count); ++w) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
    });
  }
}

}  // namespace stw
