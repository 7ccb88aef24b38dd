// What the requests of one libcurl client share (private to the module).
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

namespace stw::http {

// What every request of one client shares: connections, DNS answers and
// TLS sessions, each kind under its own lock, and the handles of finished
// requests, kept for the next ones (a new pair of handles costs more system
// calls than a small request does).
class Share {
 public:
  explicit Share(long max_idle);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return share_; }

  // A handle with no option set; nullptr when libcurl cannot make one.
  CURL* TakeEasy() { return Take(idle_easy_, &curl_easy_init); }
  void GiveEasy(CURL* easy) {
    curl_easy_reset(easy);
    Give(idle_easy_, easy);
  }
  // A multi handle without transfers; nullptr when libcurl cannot make one.
  CURLM* TakeMulti() {
    return Take(idle_multi_, [this] {
      CURLM* multi = curl_multi_init();
      // The connections every multi handle returns to the shared cache: by
      // default only four per transfer it has, which closes most of them.
      if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, max_idle_);
      return multi;
    });
  }
  void GiveMulti(CURLM* multi) { Give(idle_multi_, multi); }

 private:
  template <typename Handle, typename Make>
  Handle* Take(std::vector<Handle*>& idle, const Make& make) {
    {
      const std::lock_guard lock(idle_mu_);
      if (!idle.empty()) {
        Handle* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return make();
  }
  template <typename Handle>
  void Give(std::vector<Handle*>& idle, Handle* handle) {
    const std::lock_guard lock(idle_mu_);
    idle.push_back(handle);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_;
  long max_idle_;  // connections kept open for the next requests
  std::mutex idle_mu_;
  std::vector<CURL*> idle_easy_;
  std::vector<CURLM*> idle_multi_;
};

}  // namespace stw::http
