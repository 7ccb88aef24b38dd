// A small client of S3-compatible object stores: path-style addressing,
// requests signed with Signature Version 4 over the hash of each body sent,
// and the few operations a backup needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/httpclient.h"
#include "platform/s3/sigv4.h"

namespace stw::s3 {

// An error answer of the store. Its message is the store's own text.
struct ErrorResponse : ErrorPayload {
  int StatusCode = 0;
  std::string Code;  // "NoSuchKey", "AccessDenied", ...
  std::string Message;
};

// Whether err is an answer that the object does not exist: the code
// "NoSuchKey" or the status 404.
bool IsNotFound(const Error& err);

struct Options {
  std::string Endpoint;  // host and optional port, no scheme
  bool UseSSL = true;
  std::string Region;  // empty: "us-east-1"
  Credentials Keys;
};

// Connection settings for object stores: short connection and handshake
// limits, keep-alive, a bounded wait for answers, at most 8 idle
// connections per host.
http::Options StoreTransport();

struct ObjectInfo {
  int64_t Size = 0;
  // The user metadata, names without "X-Amz-Meta-" as the store sent them.
  std::map<std::string, std::string> UserMetadata;
};

struct PutOptions {
  std::map<std::string, std::string> UserMetadata;
  std::string ContentType;
  int64_t PartSize = int64_t{16} * 1024 * 1024;  // larger objects go up in parts of this size
  bool SendContentMD5 = true;
};

// Fills up to n bytes of buf; 0 at the end.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

// An object's content, read while it downloads.
using ObjectReader = http::BodyReader;

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(Options options);

  Result<bool> BucketExists(const Context& ctx, const std::string& bucket) const;
  // The versioning status ("Enabled", "Suspended"); empty when the store
  // reports none.
  Result<std::string> GetBucketVersioning(const Context& ctx, const std::string& bucket) const;
  // Stores the size bytes of reader, which must end there; in one request
  // up to the part size, otherwise as a multipart upload that is aborted on
  // failure. Every byte is read before the store commits the object, so a
  // reader's error prevents it. Memory use is about one part.
  Status PutObject(const Context& ctx, const std::string& bucket, const std::string& name,
                   const ReadFunc& reader, int64_t size, const PutOptions& options) const;
  Result<ObjectInfo> StatObject(const Context& ctx, const std::string& bucket,
                                const std::string& name) const;
  // The context bounds the whole download.
  Result<std::unique_ptr<ObjectReader>> GetObject(const Context& ctx, const std::string& bucket,
                                                  const std::string& name) const;
  // Copies an object within the store, its user metadata included; the
  // store copies up to 5 GiB in one request.
  Status CopyObject(const Context& ctx, const std::string& bucket, const std::string& from,
                    const std::string& to) const;
  // The names of the objects that begin with prefix, in the store's order
  // (UTF-8 binary), every page of the listing read; page_size names at most
  // per request (0: the store's own page, 1,000 on S3).
  Result<std::vector<std::string>> ListObjects(const Context& ctx, const std::string& bucket,
                                               const std::string& prefix, int page_size = 0) const;
  // Removing an absent object succeeds.
  Status RemoveObject(const Context& ctx, const std::string& bucket, const std::string& name) const;

 private:
  Client(Options options, std::shared_ptr<http::Client> http)
      : options_(std::move(options)), http_(std::move(http)) {}

  struct Call;
  http::Request Signed(Call call) const;
  Result<http::Response> Send(const Context& ctx, Call call) const;
  Status PutParts(const Context& ctx, const std::string& bucket, const std::string& name,
                  const ReadFunc& reader, int64_t size, const PutOptions& options) const;
  void Abort(const Context& ctx, const std::string& bucket, const std::string& name,
             const std::string& upload_id) const;

  Options options_;
  std::shared_ptr<http::Client> http_;  // with StoreTransport()
};

}  // namespace stw::s3
