#include "platform/s3/client.h"

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/s3/xml.h"
#include "platform/text/html.h"
#include "platform/text/http_status.h"
#include "platform/text/strings.h"
#include "platform/url/url.h"

namespace stw::s3 {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultRegion = "us-east-1";
constexpr std::string_view kMetaPrefix = "x-amz-meta-";
// Error answers and other documents the client reads are small.
constexpr int64_t kMaxDocument = 1 << 20;
constexpr size_t kMaxErrorBody = size_t{64} * 1024;

// The error of an answer that is not a success. Answers to HEAD carry no
// body, so their code comes from the status.
Error ResponseError(int status, std::string_view body, std::string_view not_found_code) {
  auto payload = std::make_shared<ErrorResponse>();
  payload->StatusCode = status;
  payload->Code = ElementText(body, "Code").value_or("");
  payload->Message = ElementText(body, "Message").value_or("");
  if (payload->Code.empty()) {
    if (status == 404) {
      payload->Code = not_found_code;
    } else if (status == 403) {
      payload->Code = "AccessDenied";
    } else {
      payload->Code = fmt::format("HTTP{}", status);
    }
  }
  if (payload->Message.empty())
    payload->Message = fmt::format("{} {}", status, text::StatusText(status));
  std::string message = payload->Code + ": " + payload->Message;
  return Error::WithPayload(std::move(payload), std::move(message));
}

Error ResponseError(const http::Response& r, std::string_view not_found_code) {
  return ResponseError(r.status, r.body, not_found_code);
}

// Exactly n bytes from reader.
Result<std::string> ReadExactly(const ReadFunc& reader, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < out.size()) {
    STW_ASSIGN_OR_RETURN(const size_t read, reader(out.data() + got, out.size() - got));
    if (read == 0) return Fail(Errorf("the content ended after {} of {} bytes", got, n));
    got += read;
  }
  return out;
}

// Fails when reader has more than the size announced.
Status ExpectEnd(const ReadFunc& reader, int64_t size) {
  char extra = 0;
  STW_ASSIGN_OR_RETURN(const size_t more, reader(&extra, 1));
  if (more > 0) return Fail(Errorf("the content is longer than {} bytes", size));
  return Ok();
}

std::string ContentMD5(std::string_view body) { return crypto::Base64Encode(crypto::Md5(body)); }

}  // namespace

bool IsNotFound(const Error& err) {
  const auto* response = As<ErrorResponse>(err);
  return response != nullptr && (response->Code == "NoSuchKey" || response->StatusCode == 404);
}

// One request before it is signed.
struct Client::Call {
  std::string method;
  std::string bucket;
  std::string object;  // empty for the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<http::Header> headers;
  std::string body;
};

http::Options StoreTransport() {
  http::Options options;
  options.timeout = 0ms;  // each operation's context bounds it
  options.max_idle_per_host = 8;
  options.connect_timeout = 20s;  // ten for the connection, ten for the TLS handshake
  options.keepalive = 30s;
  options.expect_continue = 1s;
  options.response_header_timeout = 120s;
  return options;
}

Result<std::unique_ptr<Client>> Client::New(Options options) {
  if (options.Endpoint.empty()) return Fail(Errorf("s3: the endpoint is empty"));
  if (options.Endpoint.find_first_of("/?#@ ") != std::string::npos) {
    return Fail(
        Errorf("s3: endpoint {} is not a host and port", url::RedactText(options.Endpoint)));
  }
  if (options.Region.empty()) options.Region = kDefaultRegion;
  return std::unique_ptr<Client>(new Client(std::move(options), http::NewClient(StoreTransport())));
}

http::Request Client::Signed(Call call) const {
  std::string path = "/" + EscapePath(call.bucket);
  if (!call.object.empty()) path += "/" + EscapePath(call.object);
  const std::string amz_date = AmzDate(std::chrono::system_clock::now());
  Signable signable{call.method, path, call.query, call.headers, crypto::Sha256Hex(call.body)};
  signable.Headers.push_back({"Host", options_.Endpoint});
  signable.Headers.push_back({"X-Amz-Date", amz_date});
  signable.Headers.push_back({"X-Amz-Content-Sha256", signable.PayloadSHA256});

  http::Request request;
  request.method = call.method;
  request.url = (options_.UseSSL ? "https://" : "http://") + options_.Endpoint + path;
  if (!call.query.empty()) request.url += "?" + CanonicalQuery(call.query);
  request.headers = signable.Headers;
  request.headers.push_back(
      {"Authorization", Authorization(options_.Keys, options_.Region, amz_date, signable)});
  request.body = std::move(call.body);
  request.max_body = kMaxDocument;
  return request;
}

Result<http::Response> Client::Send(const Context& ctx, Call call) const {
  return http_->Do(ctx, Signed(std::move(call)));
}

Result<bool> Client::BucketExists(const Context& ctx, const std::string& bucket) const {
  const Call call{.method = "HEAD", .bucket = bucket};
  STW_ASSIGN_OR_RETURN(const auto r, Send(ctx, call));
  if (r.status == 200) return true;
  if (r.status == 404) return false;
  return Fail(ResponseError(r, "NoSuchBucket"));
}

Result<std::string> Client::GetBucketVersioning(const Context& ctx,
                                                const std::string& bucket) const {
  const Call call{.method = "GET", .bucket = bucket, .query = {{"versioning", ""}}};
  STW_ASSIGN_OR_RETURN(const auto r, Send(ctx, call));
  if (r.status != 200) return Fail(ResponseError(r, "NoSuchBucket"));
  return ElementText(r.body, "Status").value_or("");
}

Result<std::vector<std::string>> Client::ListObjects(const Context& ctx, const std::string& bucket,
                                                     const std::string& prefix,
                                                     int page_size) const {
  std::vector<std::string> names;
  std::string token;
  for (;;) {
    Call call{.method = "GET", .bucket = bucket, .query = {{"list-type", "2"}}};
    if (page_size > 0) call.query.emplace_back("max-keys", std::to_string(page_size));
    if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
    if (!token.empty()) call.query.emplace_back("continuation-token", token);
    STW_ASSIGN_OR_RETURN(const auto r, Send(ctx, std::move(call)));
    if (r.status != 200) return Fail(ResponseError(r, "NoSuchBucket"));
    for (std::string& key : ElementTexts(r.body, "Key")) names.push_back(std::move(key));
    if (ElementText(r.body, "IsTruncated").value_or("false") != "true") return names;
    std::string next = ElementText(r.body, "NextContinuationToken").value_or("");
    // A store that says there is more without saying where would be asked
    // for the same page forever.
    if (next.empty() || next == token)
      return Fail(Errorf("s3: list {}: the listing is cut short without a continuation", bucket));
    token = std::move(next);
  }
}

Status Client::PutObject(const Context& ctx, const std::string& bucket, const std::string& name,
                         const ReadFunc& reader, int64_t size, const PutOptions& options) const {
  if (size < 0) return Fail(Errorf("s3: negative object size {}", size));
  if (size > options.PartSize) return PutParts(ctx, bucket, name, reader, size, options);
  Call call{.method = "PUT", .bucket = bucket, .object = name};
  STW_ASSIGN_OR_RETURN(call.body, ReadExactly(reader, size));
  STW_TRY(ExpectEnd(reader, size));
  if (!options.ContentType.empty()) call.headers.push_back({"Content-Type", options.ContentType});
  if (options.SendContentMD5) call.headers.push_back({"Content-MD5", ContentMD5(call.body)});
  for (const auto& [key, value] : options.UserMetadata)
    call.headers.push_back({std::string(kMetaPrefix) + key, value});
  STW_ASSIGN_OR_RETURN(const auto r, Send(ctx, std::move(call)));
  if (r.status != 200) return Fail(ResponseError(r, "NoSuchBucket"));
  return Ok();
}

Status Client::PutParts(const Context& ctx, const std::string& bucket, const std::string& name,
                        const ReadFunc& reader, int64_t size, const PutOptions& options) const {
  Call start{.method = "POST", .bucket = bucket, .object = name, .query = {{"uploads", ""}}};
  if (!options.ContentType.empty()) start.headers.push_back({"Content-Type", options.ContentType});
  for (const auto& [key, value] : options.UserMetadata)
    start.headers.push_back({std::string(kMetaPrefix) + key, value});
  STW_ASSIGN_OR_RETURN(const auto started, Send(ctx, start));
  if (started.status != 200) return Fail(ResponseError(started, "NoSuchBucket"));
  const std::string upload_id = ElementText(started.body, "UploadId").value_or("");
  if (upload_id.empty()) return Fail(Errorf("s3: the store started no multipart upload"));

  // Every failure from here on leaves parts the store would keep (and bill).
  const auto aborting = [&](Error err) {
    Abort(ctx, bucket, name, upload_id);
    return Fail(std::move(err));
  };
  std::string complete = "<CompleteMultipartUpload>";
  int part = 1;
  for (int64_t offset = 0; offset < size; offset += options.PartSize, ++part) {
    Call call{.method = "PUT",
              .bucket = bucket,
              .object = name,
              .query = {{"partNumber", std::to_string(part)}, {"uploadId", upload_id}}};
    const int64_t length = std::min(options.PartSize, size - offset);
    auto body = ReadExactly(reader, length);
    if (!body) return aborting(body.error());
    if (offset + length == size) {
      if (auto end = ExpectEnd(reader, size); !end) return aborting(end.error());
    }
    call.body = std::move(*body);
    if (options.SendContentMD5) call.headers.push_back({"Content-MD5", ContentMD5(call.body)});
    auto sent = Send(ctx, std::move(call));
    if (!sent) return aborting(sent.error());
    if (sent->status != 200) return aborting(ResponseError(*sent, "NoSuchUpload"));
    complete += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", part,
                            text::EscapeXML(sent->Get("ETag")));
  }
  complete += "</CompleteMultipartUpload>";
  Call finish{.method = "POST",
              .bucket = bucket,
              .object = name,
              .query = {{"uploadId", upload_id}},
              .headers = {{"Content-Type", "application/xml"}},
              .body = std::move(complete)};
  auto finished = Send(ctx, std::move(finish));
  if (!finished) return aborting(finished.error());
  // A completion can fail after the store has answered 200.
  if (finished->status != 200 || ElementText(finished->body, "Code").has_value())
    return aborting(ResponseError(*finished, "NoSuchUpload"));
  return Ok();
}

void Client::Abort(const Context& ctx, const std::string& bucket, const std::string& name,
                   const std::string& upload_id) const {
  // The upload's own context may be what ended.
  auto [abort_ctx, cancel] = WithTimeout(WithoutCancel(ctx), 30s);
  (void)Send(
      abort_ctx,
      {.method = "DELETE", .bucket = bucket, .object = name, .query = {{"uploadId", upload_id}}});
}

Result<ObjectInfo> Client::StatObject(const Context& ctx, const std::string& bucket,
                                      const std::string& name) const {
  const Call call{.method = "HEAD", .bucket = bucket, .object = name};
  STW_ASSIGN_OR_RETURN(const auto r, Send(ctx, call));
  if (r.status != 200) return Fail(ResponseError(r, "NoSuchKey"));
  ObjectInfo info;
  info.Size = text::ParseDecimal(r.Get("Content-Length")).value_or(0);
  for (const auto& h : r.headers) {
    if (text::ToLower(h.name).starts_with(kMetaPrefix))
      info.UserMetadata[h.name.substr(kMetaPrefix.size())] = h.value;
  }
  return info;
}

Result<std::unique_ptr<ObjectReader>> Client::GetObject(const Context& ctx,
                                                        const std::string& bucket,
                                                        const std::string& name) const {
  const Call call{.method = "GET", .bucket = bucket, .object = name};
  STW_ASSIGN_OR_RETURN(auto r, http_->Open(ctx, Signed(call)));
  if (r.status == 200) return std::move(r.body);
  std::string body;
  char buf[4096];
  while (body.size() < kMaxErrorBody) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  return Fail(ResponseError(r.status, body, "NoSuchKey"));
}

Status Client::CopyObject(const Context& ctx, const std::string& bucket, const std::string& from,
                          const std::string& to) const {
  const Call call{
      .method = "PUT",
      .bucket = bucket,
      .object = to,
      .headers = {{"X-Amz-Copy-Source", "/" + EscapePath(bucket) + "/" + EscapePath(from)},
                  {"X-Amz-Metadata-Directive", "COPY"}}};
  STW_ASSIGN_OR_RETURN(const auto r, Send(ctx, call));
  if (r.status != 200) return Fail(ResponseError(r, "NoSuchKey"));
  // A copy that fails after it began still answers 200, with an error
  // document instead of the result.
  if (!ElementText(r.body, "CopyObjectResult"))
    return Fail(ResponseError(500, r.body, "NoSuchKey"));
  return Ok();
}

Status Client::RemoveObject(const Context& ctx, const std::string& bucket,
                            const std::string& name) const {
  const Call call{.method = "DELETE", .bucket = bucket, .object = name};
  STW_ASSIGN_OR_RETURN(const auto r, Send(ctx, call));
  if (r.status == 200 || r.status == 204) return Ok();
  Error err = ResponseError(r, "NoSuchKey");
  if (As<ErrorResponse>(err)->Code == "NoSuchKey") return Ok();  // already gone
  return Fail(std::move(err));
}

}  // namespace stw::s3
