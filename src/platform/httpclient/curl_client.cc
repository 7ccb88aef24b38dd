#include <curl/curl.h>

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/httpclient/httpclient.h"
#include "platform/text/strings.h"

namespace stw::http {
namespace {

// A failure before the request reached the server.
struct Unsent : ErrorPayload {};

using SteadyClock = std::chrono::steady_clock;

// A streamed body is paused once this much is waiting to be read.
constexpr size_t kStreamBuffer = 1 << 20;
// Smaller bodies are sent at once: a refusal costs less than the round trip.
constexpr size_t kExpectContinueMin = 1 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What every request of one client shares: connections, DNS answers and
// TLS sessions, each kind under its own lock, and the handles of finished
// requests, kept for the next ones (a new pair of handles costs more system
// calls than a small request does).
class Share {
 public:
  explicit Share(long max_idle) : max_idle_(max_idle) {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    // The handles first: each may still hold a reference to the share.
    for (CURL* easy : idle_easy_) curl_easy_cleanup(easy);
    for (CURLM* multi : idle_multi_) curl_multi_cleanup(multi);
    curl_share_cleanup(share_);
  }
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

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_;
  long max_idle_;  // connections kept open for the next requests
  std::mutex idle_mu_;
  std::vector<CURL*> idle_easy_;
  std::vector<CURLM*> idle_multi_;
};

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

  void Configure(const Request& request) {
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

  // The error of a transfer that ended with rc.
  Error Failure(CURLcode rc) const {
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
  Status Pump() {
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

// A transfer driven by the reader: libcurl runs it only while the reader
// waits for bytes, so a slow reader slows the download instead of filling
// memory.
class Stream : public BodyReader {
 public:
  Stream(const Context& ctx, const Options& options, std::shared_ptr<Share> share,
         const Request& request)
      : share_(std::move(share)),
        request_body_(request.body),
        easy_(ctx, options, *share_, request_body_) {
    easy_.transfer().streaming = true;
    easy_.Configure(request);
    multi_.emplace(ctx, *share_, easy_.get());
  }

  Status Start() {
    if (!multi_->ok()) return Fail(Errorf("http: cannot start a request"));
    while (!easy_.transfer().headers_done && !multi_->done()) STW_TRY(multi_->Pump());
    if (multi_->done() && multi_->result() != CURLE_OK)
      return Fail(easy_.Failure(multi_->result()));
    return Ok();
  }

  int status() { return easy_.transfer().status; }
  std::vector<Header> headers() { return easy_.transfer().headers; }

  Result<size_t> Read(char* buf, size_t n) override {
    Transfer& t = easy_.transfer();
    while (pos_ == t.body.size()) {
      if (multi_->done()) {
        if (multi_->result() != CURLE_OK) return Fail(easy_.Failure(multi_->result()));
        return size_t{0};
      }
      t.body.clear();
      pos_ = 0;
      if (t.paused) {
        t.paused = false;
        curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
      }
      STW_TRY(multi_->Pump());
    }
    const size_t take = std::min(n, t.body.size() - pos_);
    std::copy_n(t.body.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::shared_ptr<Share> share_;  // the connections outlive the client when a stream does
  std::string request_body_;
  Easy easy_;
  std::optional<Multi> multi_;  // declared last: removes the handle before it is freed
  size_t pos_ = 0;              // of the next unread byte in the transfer's body
};

class CurlClient : public Client {
 public:
  explicit CurlClient(const Options& options)
      : options_(options), share_(std::make_shared<Share>(options.max_idle_per_host)) {}

  Result<Response> Do(const Context& ctx, const Request& request) override {
    if (Error err = ctx.Err()) return Fail(err);
    Easy easy(ctx, options_, *share_, request.body);
    if (easy.get() == nullptr) return Fail(Errorf("http: cannot start a request"));
    easy.Configure(request);
    CURLcode rc = CURLE_OK;
    {
      Multi multi(ctx, *share_, easy.get());
      if (!multi.ok()) return Fail(Errorf("http: cannot start a request"));
      while (!multi.done()) STW_TRY(multi.Pump());
      rc = multi.result();
    }
    Transfer& t = easy.transfer();
    Response response{t.status, std::move(t.headers), std::move(t.body), t.truncated};
    if (rc == CURLE_WRITE_ERROR && response.truncated) return response;
    if (rc != CURLE_OK) return Fail(easy.Failure(rc));
    return response;
  }

  Result<StreamedResponse> Open(const Context& ctx, const Request& request) override {
    if (Error err = ctx.Err()) return Fail(err);
    auto stream = std::make_unique<Stream>(ctx, options_, share_, request);
    STW_TRY(stream->Start());
    StreamedResponse response;
    response.status = stream->status();
    response.headers = stream->headers();
    response.body = std::move(stream);
    return response;
  }

 private:
  Options options_;
  std::shared_ptr<Share> share_;
};

}  // namespace

std::optional<std::chrono::seconds> RetryAfter(const std::vector<Header>& headers) {
  const auto seconds = text::ParseDecimal(text::TrimSpace(HeaderValue(headers, "Retry-After")));
  if (!seconds || *seconds < 0) return std::nullopt;
  return std::chrono::seconds(*seconds);
}

std::string HeaderValue(const std::vector<Header>& headers, std::string_view name) {
  const std::string wanted = text::ToLower(name);
  for (const auto& h : headers) {
    if (text::ToLower(h.name) == wanted) return h.value;
  }
  return "";
}

std::shared_ptr<Client> NewClient(const Options& options) {
  return std::make_shared<CurlClient>(options);
}

bool NotSent(const Error& err) { return As<Unsent>(err) != nullptr; }

}  // namespace stw::http
