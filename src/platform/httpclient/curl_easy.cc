#include "platform/httpclient/curl_easy.h"

#include "platform/text/strings.h"

namespace stw::http {
namespace {

// A streamed body is paused once this much is waiting to be read.
constexpr size_t kStreamBuffer = 1 << 20;
// Smaller bodies are sent at once: a refusal costs less than the round trip.
constexpr size_t kExpectContinueMin = 1 << 20;

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->headers_done = true;
  if (t->streaming) {
    if (t->body.size() >= kStreamBuffer) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again once the reader catches up
    }
    t->body.append(data, n);
    return n;
  }
  const int64_t limit = t->max_body;
  if (limit >= 0 && static_cast<int64_t>(t->body.size() + n) > limit) {
    const size_t room = static_cast<size_t>(limit) - t->body.size();
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stops the transfer
  }
  t->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new answer (after 100 Continue)
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      t->status = static_cast<int>(text::ParseDecimal(line.substr(space + 1, 3)).value_or(0));
    }
  } else if (text::TrimSpace(line).empty()) {
    if (t->status >= 200) t->headers_done = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.push_back({std::string(text::TrimSpace(line.substr(0, colon))),
                          std::string(text::TrimSpace(line.substr(colon + 1)))});
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return 1;
  const auto limit = t->options->response_header_timeout;
  if (limit.count() > 0 && !t->headers_done && ulnow >= ultotal) {
    const auto now = SteadyClock::now();
    if (!t->sent) t->sent = now;
    if (now - *t->sent > limit) {
      t->header_timeout = true;
      return 1;
    }
  }
  return 0;
}

// The options' time-out, shortened to the context's deadline; whether the
// deadline is what bounds it.
std::pair<long, bool> TimeoutMs(const Options& options, const Context& ctx) {
  long ms = static_cast<long>(options.timeout.count());
  bool from_deadline = false;
  if (auto deadline = ctx.Deadline()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    const long bounded = left < 1 ? 1 : static_cast<long>(left);
    if (ms == 0 || bounded < ms) {
      ms = bounded;
      from_deadline = true;
    }
  }
  return {ms, from_deadline};
}

}  // namespace

void Easy::Configure(const Request& request) {
  CURL* curl = curl_;
  const Context& ctx = ctx_;
  const Options& options = options_;
  transfer_.max_body = request.max_body;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!body_.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }
  for (const auto& h : request.headers) {
    headers_ = curl_slist_append(headers_, (h.name + ": " + h.value).c_str());
  }
  if (options.expect_continue.count() > 0 && body_.size() >= kExpectContinueMin) {
    headers_ = curl_slist_append(headers_, "Expect: 100-continue");
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(options.expect_continue.count()));
  } else {
    // No "Expect: 100-continue" round trip.
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl, CURLOPT_SHARE, share_.get());
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, options.max_idle_per_host);
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
  }
  if (options.keepalive.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepalive.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepalive.count()));
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options.use_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (options.min_tls12) curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer_);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer_);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer_);
  const auto [timeout_ms, from_deadline] = TimeoutMs(options, ctx);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  timeout_is_deadline_ = from_deadline;
}

Error Easy::Failure(CURLcode rc) const {
  if (Error err = transfer_.ctx->Err()) return err;
  // libcurl's clock may run out a moment before the context's own timer.
  if (rc == CURLE_OPERATION_TIMEDOUT && timeout_is_deadline_) return ErrDeadlineExceeded;
  if (transfer_.header_timeout) return Errorf("timeout awaiting response headers");
  std::string message = error_[0] != '\0' ? error_ : curl_easy_strerror(rc);
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
      rc == CURLE_COULDNT_CONNECT) {
    return Error::WithPayload(std::make_shared<Unsent>(), std::move(message));
  }
  return Error::New(std::move(message));
}

Status Multi::Pump() {
  if (Error err = ctx_.Err()) return Fail(err);
  if (started_) {
    curl_waitfd done_fd{ctx_.DoneFd(), CURL_WAIT_POLLIN, 0};
    if (CURLMcode rc = curl_multi_poll(multi_, &done_fd, 1, 1000, nullptr); rc != CURLM_OK)
      return Fail(Errorf("http: {}", curl_multi_strerror(rc)));
    if (Error err = ctx_.Err()) return Fail(err);
  }
  started_ = true;
  int running = 0;
  if (CURLMcode rc = curl_multi_perform(multi_, &running); rc != CURLM_OK)
    return Fail(Errorf("http: {}", curl_multi_strerror(rc)));
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  return Ok();
}

}  // namespace stw::http
