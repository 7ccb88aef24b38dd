// The contract every archive destination keeps, and the routines they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "platform/files/fd.h"

namespace stw::sink {

inline constexpr Sentinel ErrNotFound{"sink: archive not found"};
inline constexpr Sentinel ErrTooLarge{"sink: archive is larger than the sink accepts"};

// What a sink knows of one stored archive.
struct Object {
  std::string Key;
  int64_t Size = 0;
  std::string SHA256;  // empty when the sink holds none for it
  bool operator==(const Object&) const = default;
};

// A stream of bytes read in pieces; closed when destroyed.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Receives bytes in order.
using Writer = std::function<Status(std::string_view)>;

class Sink {
 public:
  virtual ~Sink() = default;
  // Stores exactly size bytes from reader under key; the content must have
  // the given SHA-256 (lower-case hexadecimal).
  virtual Status Put(const Context& ctx, std::string_view key, ReadStream& reader, int64_t size,
                     std::string_view sha256) = 0;
  // ErrNotFound when the sink does not hold key.
  virtual Result<Object> Stat(const Context& ctx, std::string_view key) = 0;
  // Deleting an absent key is not an error.
  virtual Status Delete(const Context& ctx, std::string_view key) = 0;
};

// The optional capabilities; a sink has one when it derives from it.

// Puts and deletes become durable only at Commit.
class Batched {
 public:
  virtual ~Batched() = default;
  virtual int BatchSize() const = 0;
  virtual Status Commit(const Context& ctx, std::string_view message) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // ErrNotFound when the sink does not hold key.
  virtual Result<std::unique_ptr<ReadStream>> Open(const Context& ctx, std::string_view key) = 0;
};

// Tells the keys it holds: how what a run wrote beside its archives is
// found again without the state file.
class Lister {
 public:
  virtual ~Lister() = default;
  // The keys it holds that end in suffix, sorted.
  virtual Result<std::vector<std::string>> List(const Context& ctx, std::string_view suffix) = 0;
  // The keys it holds that begin with prefix ("": all), sorted, as Put named
  // them: none of the files it keeps for itself beside them (checksums,
  // previous generations, writes under way).
  virtual Result<std::vector<std::string>> ListUnder(const Context& ctx,
                                                     std::string_view prefix) = 0;
};

class Filer {
 public:
  virtual ~Filer() = default;
  // The local path of the stored archive (it need not exist).
  virtual Result<std::string> File(std::string_view key) = 0;
};

// Every stored object carries its SHA-256, so an empty one means the record
// was lost.
class RecordsChecksums {
 public:
  virtual ~RecordsChecksums() = default;
  virtual bool Records() const = 0;
};

// Keeps the previous generation of each archive under a key of its own.
class Generations {
 public:
  virtual ~Generations() = default;
  virtual std::string PreviousKey(std::string_view key) const = 0;
};

// Stores a copy of a stored archive under another key cheaply (a hard link,
// a copy within the store), checksum record included, so that the copy
// stays as it is whatever later puts do to the original.
class Copier {
 public:
  virtual ~Copier() = default;
  // from must hold size bytes with the SHA-256 sha256.
  virtual Status Copy(const Context& ctx, std::string_view from, std::string_view to, int64_t size,
                      std::string_view sha256) = 0;
};

// Stores its archives in a working copy that may hold files a run wrote but
// did not commit (an interrupted batch).
class WorkingCopy {
 public:
  virtual ~WorkingCopy() = default;
  // The working copy's directory.
  virtual const std::string& Dir() const = 0;
  // The paths in it that differ from its last commit.
  virtual Result<std::set<std::string>> Uncommitted(const Context& ctx) const = 0;
};

// Takes puts of distinct keys from several threads at once: what a run's
// workers may store themselves (release assets, each under a key of its
// own) while the consumer stores the rest.
class ConcurrentPuts {
 public:
  virtual ~ConcurrentPuts() = default;
};

// Stores a file the caller wrote and hashed by moving it into the sink
// instead of copying it, where both are on one file system.
class Adopter {
 public:
  virtual ~Adopter() = default;
  // Moves the file at path, whose size and SHA-256 the caller vouches for
  // (it hashed the bytes as it wrote them), to key; false, with the file
  // left as it was, when it is on another file system (the caller puts it).
  virtual Result<bool> Adopt(const Context& ctx, std::string_view key, const std::string& path,
                             int64_t size, std::string_view sha256) = 0;
};

class MaxArchiveSize {
 public:
  virtual ~MaxArchiveSize() = default;
  virtual int64_t Limit() const = 0;
};

// The capability of s, or null when it lacks it.
template <typename Capability>
Capability* CapabilityOf(Sink& s) {
  return dynamic_cast<Capability*>(&s);
}

// A valid key is 1 to 255 bytes of ASCII letters, digits, "-", "." and "_",
// and neither "." nor "..".
Status ValidKey(std::string_view key);

// The names of the regular files directly in dir that are valid keys ending
// in suffix, but for files being written, sorted: what a sink that keeps
// each key as a file lists.
Result<std::vector<std::string>> ListFiles(const std::string& dir, std::string_view suffix);
// The same for the names that begin with prefix.
// skip: names of files beside the keys (a sink's sidecars), left out as they
// are read.
Result<std::vector<std::string>> ListFilesUnder(
    const std::string& dir, std::string_view prefix,
    const std::function<bool(std::string_view)>& skip = nullptr);

// Reads the stored archive back and returns its key, size and SHA-256; every
// byte read also goes to copy when one is given.
Result<Object> Digest(const Context& ctx, Sink& sink, std::string_view key, const Writer* copy);

// Copies reader into writer while hashing; the byte count and digest must
// match size and sha256.
Status CopyVerified(const Context& ctx, const Writer& writer, ReadStream& reader, int64_t size,
                    std::string_view sha256);

// Wraps a reader so that it fails with the context's error once the context
// has ended.
class ContextReader : public ReadStream {
 public:
  ContextReader(const Context& ctx, ReadStream& inner) : ctx_(ctx), inner_(inner) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  const Context& ctx_;
  ReadStream& inner_;
};

// Passes exactly size bytes of a reader on, hashing them; the read that
// would deliver the last bytes fails instead when the content is longer or
// its SHA-256 differs, and a short content fails at its end. So whoever
// holds every byte also holds content known to be right.
class VerifyingReader : public ReadStream {
 public:
  VerifyingReader(const Context& ctx, ReadStream& inner, int64_t size, std::string_view sha256);
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Status Finish();

  ContextReader bounded_;
  int64_t size_;
  std::string sha256_;
  crypto::Sha256 hash_;
  int64_t total_ = 0;
  bool finished_ = false;
};

// Bytes held in memory as a stream.
class StringReadStream : public ReadStream {
 public:
  explicit StringReadStream(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A file opened for reading as a stream.
class FileReadStream : public ReadStream {
 public:
  // The error of open(2) comes back as an OSError ("open <path>: ...").
  static Result<std::unique_ptr<FileReadStream>> Open(const std::string& path);
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  FileReadStream(files::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  files::UniqueFd fd_;
  std::string path_;
};

}  // namespace stw::sink
