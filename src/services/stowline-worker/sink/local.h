// The local sink: a directory holding each archive with a checksum sidecar
// and the previous generation of every archive whose content changed.
#pragma once

#include <string>

#include "services/stowline-worker/sink/sink.h"

namespace stw::sink {

class Local : public Sink, public Reader, public Filer, public RecordsChecksums {
 public:
  // The directory must exist; the sink never creates it.
  static Result<std::unique_ptr<Local>> NewLocal(std::string_view dir);

  const std::string& Dir() const { return dir_; }

  Status Put(const Context& ctx, std::string_view key, ReadStream& reader, int64_t size,
             std::string_view sha256) override;
  Result<Object> Stat(const Context& ctx, std::string_view key) override;
  Status Delete(const Context& ctx, std::string_view key) override;
  Result<std::unique_ptr<ReadStream>> Open(const Context& ctx, std::string_view key) override;
  Result<std::string> File(std::string_view key) override;
  bool Records() const override { return true; }

 private:
  explicit Local(std::string dir) : dir_(std::move(dir)) {}
  std::string Path(std::string_view name) const;
  Status KeepPrevious(const Context& ctx, const std::string& key, std::string_view sha256);

  std::string dir_;
};

// The SHA-256 named by the first field of a checksum file's first line, in
// lower case; empty when the file is missing or holds no valid digest.
std::string ReadChecksum(const std::string& path);

}  // namespace stw::sink
