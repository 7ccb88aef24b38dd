// One request's libcurl handle and what its callbacks fill in, driven by
// libcurl's multi interface (private to the module).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/httpclient/curl_share.h"
#include "platform/httpclient/httpclient.h"

namespace stw::http {

// A failure before the request reached the server.
struct Unsent : ErrorPayload {};

using SteadyClock = std::chrono::steady_clock;

// What libcurl's callbacks of one transfer work on.
struct Transfer {
  const Context* ctx = nullptr;
  const Options* options = nullptr;
  int64_t max_body = -1;
  bool streaming = false;  // the body is read while it arrives

  int status = 0;
  std::vector<Header> headers;
  bool headers_done = false;  // the final answer's headers are complete
  std::string body;           // streaming: the bytes not yet read
  bool truncated = false;
  bool paused = false;
  std::optional<SteadyClock::time_point> sent;  // when the request was out
  bool header_timeout = false;
};

// One libcurl handle set up for a request; released on every way out.
class Easy {
 public:
  // body must outlive the handle.
  // Options is trivially copyable: a reference is as cheap as a move.
  Easy(const Context& ctx, const Options& options,  // NOLINT(modernize-pass-by-value)
       Share& share, std::string_view body)
      : ctx_(ctx), options_(options), share_(share), curl_(share.TakeEasy()), body_(body) {
    transfer_.ctx = &ctx_;
    transfer_.options = &options_;
  }
  ~Easy() {
    // Reset before the header list goes: the handle points at it.
    if (curl_ != nullptr) share_.GiveEasy(curl_);
    curl_slist_free_all(headers_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return curl_; }
  Transfer& transfer() { return transfer_; }

  void Configure(const Request& request);

  // The error of a transfer that ended with rc.
  Error Failure(CURLcode rc) const;

 private:
  Context ctx_;
  Options options_;
  Share& share_;
  CURL* curl_;
  std::string_view body_;  // libcurl reads the request body from here
  curl_slist* headers_ = nullptr;
  Transfer transfer_;
  bool timeout_is_deadline_ = false;
  char error_[CURL_ERROR_SIZE] = {};
};

// One handle driven by libcurl's multi interface, so that a wait for the
// network also wakes the moment the context ends (an easy transfer notices
// only at its next progress call, up to a second later).
class Multi {
 public:
  Multi(Context ctx, Share& share, CURL* easy)
      : ctx_(std::move(ctx)), share_(share), easy_(easy), multi_(share.TakeMulti()) {
    if (multi_ != nullptr && easy_ != nullptr)
      added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  ~Multi() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (multi_ != nullptr) share_.GiveMulti(multi_);
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  bool ok() const { return added_; }
  bool done() const { return done_; }
  CURLcode result() const { return result_; }

  // Waits for the network or the context's end, then lets libcurl work. A
  // transfer not yet started has nothing to wait for.
  Status Pump();

 private:
  Context ctx_;
  Share& share_;
  CURL* easy_;
  CURLM* multi_;
  bool added_ = false;
  bool started_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace stw::http
