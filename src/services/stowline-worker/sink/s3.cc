/*
 * Keeps archives as objects in an S3 bucket. NewS3 settles the options and asks for the bucket
 * before it hands out a sink. The methods that work on one object check its key, put the
 * normalised prefix before it and run their requests under a timeout from the options. Put records
 * the SHA-256 in the object's metadata, Stat reads it back, and Copy uses Stat to see whether the
 * source still holds the content the caller means.
 */
#include "services/stowline-worker/sink/s3.h"

#include <algorithm>

#include "platform/text/strings.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::sink {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersioningAdvice =
    "a replaced archive (for example after a destructive force-push on GitHub) cannot be recovered; enable versioning on the bucket, with a lifecycle rule that expires old versions";

Context::Clock::duration Within(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<Context::Clock::duration>(d);
}

// An object being downloaded: the reader first, then the context that
// bounds the whole download, which ends with it.
class Download : public ReadStream {
 public:
  explicit Download(const Context& parent, std::chrono::nanoseconds timeout)
      : bound_(WithTimeout(parent, Within(timeout))) {}
  const Context& ctx() const { return bound_.ctx; }
  // Must come before the first Read, which uses reader_ unchecked. The reader arrives later
  // because GetObject needs the context this object already owns.
  void Attach(std::unique_ptr<s3::ObjectReader> reader) { reader_ = std::move(reader); }
  Result<size_t> Read(char* buf, size_t n) override { return reader_->Read(buf, n); }

 private:
  Derived bound_;
  std::unique_ptr<s3::ObjectReader> reader_;  // declared last: closed before the context ends
};

}  // namespace

std::string NormalizePrefix(std::string_view prefix) {
  // In "///a/b//" the first other character is at 3 and the last at 5, so the three characters
  // "a/b" are kept and one slash is added. Slashes inside stay: "a//b" gives "a//b/".
  const size_t first = prefix.find_first_not_of('/');
  if (first == std::string_view::npos) return "";
  const size_t last = prefix.find_last_not_of('/');
  return std::string(prefix.substr(first, last - first + 1)) + "/";
}

Result<std::unique_ptr<S3>> S3::NewS3(const Context& ctx, S3Options options) {
  if (options.Endpoint.empty() || options.Bucket.empty())
    return Fail(Errorf("s3 sink: BACKUP_S3_ENDPOINT and BACKUP_S3_BUCKET are required"));
  if (options.AccessKeyID.empty() || options.SecretAccessKey.empty()) {
    return Fail(
        Errorf("s3 sink: BACKUP_S3_ACCESS_KEY_ID and BACKUP_S3_SECRET_ACCESS_KEY are required"));
  }
  // The defaults go in before the options are used; a timeout of zero would give a context that
  // has already run out.
  if (options.RequestTimeout <= 0ns) options.RequestTimeout = settings::kS3RequestTimeout;
  if (options.UploadTimeout <= 0ns) options.UploadTimeout = settings::kS3TransferTimeout;
  if (options.DownloadTimeout <= 0ns) options.DownloadTimeout = settings::kS3TransferTimeout;
  auto client = s3::Client::New({.Endpoint = options.Endpoint,
                                 .UseSSL = options.UseSSL,
                                 .Region = options.Region,
                                 .Keys = {options.AccessKeyID, options.SecretAccessKey}});
  if (!client) return Fail(Errorf("s3 sink: {}", client.error()));
  const logging::Logger log = options.Log ? *options.Log : logging::Default();
  std::string prefix = NormalizePrefix(options.Prefix);
  const std::string bucket = options.Bucket;
  auto sink =
      std::unique_ptr<S3>(new S3(std::move(options), std::move(*client), std::move(prefix)));

  // One RequestTimeout covers both questions to the store, so a slow answer about the bucket
  // leaves less time for the one about versioning.
  auto [check, cancel] = WithTimeout(ctx, Within(sink->options_.RequestTimeout));
  auto exists = sink->client_->BucketExists(check, bucket);
  if (!exists) return Fail(Errorf("s3 sink: check bucket {}: {}", bucket, exists.error()));
  if (!*exists)
    return Fail(Errorf("s3 sink: bucket {} does not exist; create it (private) first", bucket));
  auto versioning = sink->client_->GetBucketVersioning(check, bucket);
  // Neither a failed query nor a status such as "Suspended" stops the sink from opening, since
  // puts work without versioning; only the recovery of replaced archives depends on it.
  if (!versioning) {
    log.Warn(ctx, "Could not check S3 bucket versioning; " + std::string(kVersioningAdvice),
             {{"bucket", bucket}, {"error", versioning.error()}});
  } else if (*versioning != "Enabled") {
    log.Warn(ctx, "S3 bucket versioning is not enabled; " + std::string(kVersioningAdvice),
             {{"bucket", bucket}, {"status", *versioning}});
  }
  return sink;
}

Status S3::Put(const Context& ctx, std::string_view key, ReadStream& reader, int64_t size,
               std::string_view sha256) {
  // A valid key has no "/", so the object lies directly under the prefix, where keysUnder finds it
  // again.
  STW_TRY(ValidKey(key));
  const std::string name = ObjectName(key);
  // Bounds the request and the reads from the caller's stream alike. It is declared before
  // verified, which keeps a reference to it.
  auto [upload, cancel] = WithTimeout(ctx, Within(options_.UploadTimeout));
  // A content that is not what was announced fails before the store commits
  // it, so no object ever carries a checksum that is not its own.
  VerifyingReader verified(upload, reader, size, sha256);
  const s3::ReadFunc read = [&verified](char* buf, size_t n) { return verified.Read(buf, n); };
  const s3::PutOptions put{.UserMetadata = {{"sha256", std::string(sha256)}},
                           .ContentType = "application/octet-stream",
                           .PartSize = kS3PartSize,
                           .SendContentMD5 = true};
  if (auto stored = client_->PutObject(upload, options_.Bucket, name, read, size, put); !stored)
    return Fail(Errorf("s3 sink: put {}: {}", name, stored.error()));
  return Ok();
}

Result<Object> S3::Stat(const Context& ctx, std::string_view key) {
  STW_TRY(ValidKey(key));
  const std::string name = ObjectName(key);
  auto [request, cancel] = WithTimeout(ctx, Within(options_.RequestTimeout));
  auto info = client_->StatObject(request, options_.Bucket, name);
  if (!info) {
    if (s3::IsNotFound(info.error())) return Fail(Error(ErrNotFound));
    return Fail(Errorf("s3 sink: stat {}: {}", name, info.error()));
  }
  Object object{std::string(key), info->Size, ""};
  for (const auto& [meta, value] : info->UserMetadata) {
    // Other tools may write "Sha256" and upper-case digits, so name and value are both lowered.
    // Without such an entry SHA256 stays empty.
    if (text::ToLower(meta) == "sha256") {
      object.SHA256 = text::ToLower(value);
      break;
    }
  }
  return object;
}

Result<std::unique_ptr<ReadStream>> S3::Open(const Context& ctx, std::string_view key) {
  STW_TRY(ValidKey(key));
  const std::string name = ObjectName(key);
  // The time limit starts here and runs on while the caller reads, since the context lives in the
  // returned stream. A local one, as in Stat, would end on return, before the content was read.
  auto download = std::make_unique<Download>(ctx, options_.DownloadTimeout);
  auto reader = client_->GetObject(download->ctx(), options_.Bucket, name);
  if (!reader) {
    if (s3::IsNotFound(reader.error())) return Fail(Error(ErrNotFound));
    return Fail(Errorf("s3 sink: get {}: {}", name, reader.error()));
  }
  download->Attach(std::move(*reader));
  return std::unique_ptr<ReadStream>(std::move(download));
}

Status S3::Copy(const Context& ctx, std::string_view from, std::string_view to, int64_t size,
                std::string_view sha256) {
  STW_ASSIGN_OR_RETURN(const Object stored, Stat(ctx, from));
  STW_TRY(ValidKey(to));
  // An object without a recorded checksum has an empty SHA256, so it is refused too when the
  // caller names a digest. That digest is lowered because Stat gives its own in lower case.
  if (stored.Size != size || stored.SHA256 != text::ToLower(sha256)) {
    return Fail(
        Errorf("s3 sink: copy {}: it no longer holds the content stored", ObjectName(from)));
  }
  // Exactly 5 GiB (5368709120 bytes) is still copied within the store. One byte more comes down
  // through Open and goes up through Put, which checks it on the way and records its checksum.
  if (size > kS3MaxCopy) {
    STW_ASSIGN_OR_RETURN(auto content, Open(ctx, from));
    return Put(ctx, to, *content, size, sha256);
  }
  const std::string name = ObjectName(to);
  auto [request, cancel] = WithTimeout(ctx, Within(options_.UploadTimeout));
  if (auto copied = client_->CopyObject(request, options_.Bucket, ObjectName(from), name); !copied)
    return Fail(Errorf("s3 sink: copy {} to {}: {}", ObjectName(from), name, copied.error()));
  return Ok();
}

Result<std::vector<std::string>> S3::keysUnder(
    const Context& ctx, std::string_view key_prefix,
    const std::function<bool(std::string_view)>& wanted) {
  // The slash that ends a non-empty prefix_ keeps neighbours apart: "team/" does not match the
  // objects of "teams/".
  const std::string under = prefix_ + std::string(key_prefix);
  // Every page of a long listing within one transfer's time.
  auto [request, cancel] = WithTimeout(ctx, Within(options_.DownloadTimeout));
  auto names = client_->ListObjects(request, options_.Bucket, under, options_.ListPageSize);
  if (!names) return Fail(Errorf("s3 sink: list {}: {}", under, names.error()));
  std::vector<std::string> keys;
  for (std::string& name : *names) {
    if (!name.starts_with(under)) continue;
    // Only the sink's prefix is cut off, as key_prefix belongs to the key: "team/o__r.bundle"
    // becomes "o__r.bundle". The check above makes sure the name begins with what is erased.
    name.erase(0, prefix_.size());
    // A name in a folder below the prefix is no valid key.
    if (wanted(name) && ValidKey(name)) keys.push_back(std::move(name));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// S3 narrows a listing by prefix but not by suffix, so this lists all names under the sink's
// prefix and filters them here.
Result<std::vector<std::string>> S3::List(const Context& ctx, std::string_view suffix) {
  return keysUnder(ctx, "", [suffix](std::string_view key) { return key.ends_with(suffix); });
}

Result<std::vector<std::string>> S3::ListUnder(const Context& ctx, std::string_view prefix) {
  return keysUnder(ctx, prefix, [](std::string_view) { return true; });
}

Status S3::Delete(const Context& ctx, std::string_view key) {
  STW_TRY(ValidKey(key));
  const std::string name = ObjectName(key);
  auto [request, cancel] = WithTimeout(ctx, Within(options_.RequestTimeout));
  // S3 reports success for an object that is not there, so an absent key needs no case of its own.
  if (auto removed = client_->RemoveObject(request, options_.Bucket, name); !removed)
    return Fail(Errorf("s3 sink: delete {}: {}", name, removed.error()));
  return Ok();
}

}  // namespace stw::sink
