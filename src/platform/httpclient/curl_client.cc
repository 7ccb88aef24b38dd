#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/httpclient/curl_easy.h"
#include "platform/httpclient/curl_share.h"
#include "platform/httpclient/httpclient.h"

namespace stw::http {
namespace {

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

std::shared_ptr<Client> NewClient(const Options& options) {
  return std::make_shared<CurlClient>(options);
}

bool NotSent(const Error& err) { return As<Unsent>(err) != nullptr; }

}  // namespace stw::http
