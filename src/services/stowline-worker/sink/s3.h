// The S3 sink: each archive one object in a bucket of an S3-compatible
// store, under an optional key prefix, with its SHA-256 in the object's
// user metadata.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/logging/logging.h"
#include "platform/s3/client.h"
#include "services/stowline-worker/sink/sink.h"

namespace stw::sink {

struct S3Options {
  std::string Endpoint;  // host and optional port
  bool UseSSL = true;
  std::string Bucket;
  std::string Prefix;  // leading and trailing "/" are dropped
  std::string Region;  // empty: the client's default
  std::string AccessKeyID;
  std::string SecretAccessKey;                  // a secret: never logged
  std::chrono::nanoseconds UploadTimeout{0};    // one Put; 0 or less: 30 minutes
  std::chrono::nanoseconds DownloadTimeout{0};  // one Open, reading included; 0 or less: 30 minutes
  std::chrono::nanoseconds RequestTimeout{0};   // every other request; 0 or less: 30 seconds
  std::optional<logging::Logger> Log;           // absent: the process-wide logger
  int ListPageSize = 0;  // keys a listing request asks for; 0 or less: the store's own page
};

// The largest object a store copies in one request; a larger one is copied
// through this machine.
inline constexpr int64_t kS3MaxCopy = int64_t{5} * 1024 * 1024 * 1024;

// The part size of multipart uploads.
inline constexpr int64_t kS3PartSize = int64_t{16} * 1024 * 1024;

class S3 : public Sink,
           public Reader,
           public Lister,
           public RecordsChecksums,
           public Copier,
           public ConcurrentPuts {
 public:
  // The bucket must exist; a bucket that keeps no old versions is only
  // warned about.
  static Result<std::unique_ptr<S3>> NewS3(const Context& ctx, S3Options options);

  Status Put(const Context& ctx, std::string_view key, ReadStream& reader, int64_t size,
             std::string_view sha256) override;
  Result<Object> Stat(const Context& ctx, std::string_view key) override;
  Status Delete(const Context& ctx, std::string_view key) override;
  Result<std::unique_ptr<ReadStream>> Open(const Context& ctx, std::string_view key) override;
  // The objects under the prefix, but for those in folders below it.
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view suffix) override;
  Result<std::vector<std::string>> ListUnder(const Context& ctx, std::string_view prefix) override;
  bool Records() const override { return true; }
  Status Copy(const Context& ctx, std::string_view from, std::string_view to, int64_t size,
              std::string_view sha256) override;

  // The object name of a key: the prefix and the key.
  std::string ObjectName(std::string_view key) const { return prefix_ + std::string(key); }

 private:
  S3(S3Options options, std::unique_ptr<s3::Client> client, std::string prefix)
      : options_(std::move(options)), client_(std::move(client)), prefix_(std::move(prefix)) {}

  // The keys of the objects whose names begin with the prefix and then
  // key_prefix, that wanted takes.
  Result<std::vector<std::string>> keysUnder(const Context& ctx, std::string_view key_prefix,
                                             const std::function<bool(std::string_view)>& wanted);

  S3Options options_;
  std::unique_ptr<s3::Client> client_;
  std::string prefix_;  // empty, or ending in one "/"
};

// "///a/b//" becomes "a/b/"; only slashes become nothing.
std::string NormalizePrefix(std::string_view prefix);

}  // namespace stw::sink
