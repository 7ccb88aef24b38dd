// The one worker pool: a fixed number of threads that each take the next
// job as soon as they are free.
#pragma once

#include <cstddef>
#include <functional>

namespace stw {

// Calls work(i) for every i below count on at most `workers` threads at
// once; returns when every call has returned. Whatever work needs to stop
// early (a cancelled context) it checks itself.
void RunWorkers(size_t count, size_t workers, const std::function<void(size_t)>& work);

}  // namespace stw
