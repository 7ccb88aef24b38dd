#include <curl/curl.h>

#include <array>
#include <mutex>

#include "platform/httpclient/httpclient.h"
#include "platform/text/strings.h"

namespace stw::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections, DNS answers and TLS sessions are shared by every request of
// one client, each kind under its own lock.
class Share {
 public:
  Share() {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(share_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_;
};

struct Transfer {
  const Context* ctx;
  const Request* request;
  Response* response;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const int64_t limit = t->request->max_body;
  if (limit >= 0 && static_cast<int64_t>(t->response->body.size() + n) > limit) {
    const size_t room = static_cast<size_t>(limit) - t->response->body.size();
    t->response->body.append(data, room);
    t->response->truncated = true;
    return 0;  // stops the transfer
  }
  t->response->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new answer (after 100 Continue)
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->response->headers.push_back({std::string(text::TrimSpace(line.substr(0, colon))),
                                    std::string(text::TrimSpace(line.substr(colon + 1)))});
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

class CurlClient : public Client {
 public:
  explicit CurlClient(const Options& options) : options_(options) { GlobalInit(); }

  Result<Response> Do(const Context& ctx, const Request& request) override {
    if (Error err = ctx.Err()) return Fail(err);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Fail(Errorf("http: cannot start a request"));
    struct Cleanup {
      CURL* curl;
      curl_slist* headers = nullptr;
      ~Cleanup() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
      }
    } cleanup{curl};

    Response response;
    Transfer transfer{&ctx, &request, &response};
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    for (const auto& h : request.headers) {
      cleanup.headers = curl_slist_append(cleanup.headers, (h.name + ": " + h.value).c_str());
    }
    // No "Expect: 100-continue" round trip for small bodies.
    cleanup.headers = curl_slist_append(cleanup.headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.headers);
    curl_easy_setopt(curl, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, options_.max_idle_per_host);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!options_.use_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, TimeoutMs(ctx));

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    if (rc == CURLE_WRITE_ERROR && response.truncated) return response;
    if (rc != CURLE_OK) {
      if (Error err = ctx.Err()) return Fail(err);
      return Fail(Errorf("{}", error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc)));
    }
    return response;
  }

 private:
  // The client's own time-out, shortened to the context's deadline.
  long TimeoutMs(const Context& ctx) const {
    long ms = static_cast<long>(options_.timeout.count());
    if (auto deadline = ctx.Deadline()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now())
              .count();
      const long bounded = left < 1 ? 1 : static_cast<long>(left);
      if (ms == 0 || bounded < ms) ms = bounded;
    }
    return ms;
  }

  Options options_;
  Share share_;
};

}  // namespace

std::string Response::Get(std::string_view name) const {
  const std::string wanted = text::ToLower(name);
  for (const auto& h : headers) {
    if (text::ToLower(h.name) == wanted) return h.value;
  }
  return "";
}

std::shared_ptr<Client> NewClient(const Options& options) {
  return std::make_shared<CurlClient>(options);
}

}  // namespace stw::http
