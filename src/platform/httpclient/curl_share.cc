/*
 * Sets up and tears down the libcurl share object behind a client's requests, and supplies the
 * lock callbacks libcurl calls around each use of the shared data.
 */
#include "platform/httpclient/curl_share.h"

namespace stw::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Share::Share(long max_idle) : max_idle_(max_idle) {
  // Must come before curl_share_init; call_once lets clients be created on several threads while
  // libcurl is initialised once.
  GlobalInit();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
  // libcurl hands this pointer back as self, so the object must keep its address.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Share::~Share() {
  // The handles first: each may still hold a reference to the share.
  for (CURL* easy : idle_easy_) curl_easy_cleanup(easy);
  for (CURLM* multi : idle_multi_) curl_multi_cleanup(multi);
  curl_share_cleanup(share_);
}

void Share::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // The modulo keeps the index inside locks_; Unlock must compute the same one.
  static_cast<Share*>(self)->locks_[static_cast<size_t>(data) % kLocks].lock();
}

void Share::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Share*>(self)->locks_[static_cast<size_t>(data) % kLocks].unlock();
}

}  // namespace stw::http
