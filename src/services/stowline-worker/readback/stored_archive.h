// Reading a stored archive back, for a check or a restore: in place where
// the sink keeps files, else copied into a private temporary file; its
// SHA-256 and size compared with what was recorded, and with the checksum
// the sink keeps for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/age/keys.h"
#include "platform/context/context.h"
#include "platform/files/fd.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/sink/sink.h"

namespace stw::readback {

// A file the read-back copies into, in a private work directory removed on
// every way out.
class TempArchive {
 public:
  // prefix names the work directory ("stw-verify-").
  static Result<std::unique_ptr<TempArchive>> Create(const archive::Maker& maker,
                                                     std::string_view prefix);
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  ~TempArchive();
  std::string Path() const;
  Status Write(std::string_view data);
  Status Close();

 private:
  explicit TempArchive(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  files::UniqueFd fd_;
};

// Why an archive cannot be used.
struct ArchiveProblem {
  enum class Kind { kMissing, kUnreadable, kDamaged, kChecksum };
  Kind kind;
  std::string detail;
  // The fault is this machine's (see LocalFault), not the archive's.
  bool local = false;
};

struct StoredArchive {
  // Where its content can be read (decrypted when it is stored encrypted and
  // an identity opened it); empty when it was only hashed.
  std::string path;
  int64_t bytes = 0;
  std::string sha256;  // of the stored bytes
  std::optional<ArchiveProblem> problem;
  std::unique_ptr<TempArchive> temp;  // the copy at path, when the sink keeps no files
  // Stored encrypted. Sealed when no identity was given: path holds the
  // encrypted bytes, checked only as far as that goes without a key, and
  // recipients is how many its header names.
  bool encrypted = false;
  bool sealed = false;
  size_t recipients = 0;
  std::unique_ptr<TempArchive> plain;  // the decryption at path
};

// Where and how to read an archive back.
struct ReadOptions {
  bool to_file = false;          // make the content readable at a path
  std::string_view temp_prefix;  // of the work directory of a temporary copy
  // Decrypt archives stored encrypted with these; none: leave them sealed.
  const std::vector<age::Identity>* identities = nullptr;
};

// Reads key back and compares it with the recorded SHA-256 and size (not
// compared when sha256 is empty).
StoredArchive ReadStoredArchive(const Context& ctx, sink::Sink& sink, const archive::Maker& maker,
                                const std::string& key, const std::string& sha256, int64_t size,
                                const ReadOptions& options);

// A sink that keeps each archive's SHA-256 (the local sink's .sha256
// sidecar, an S3 object's metadata) must keep the content's: operators
// check them with their own tools. Nothing when it agrees or the sink keeps
// none by design.
std::optional<ArchiveProblem> SinkChecksumProblem(const Context& ctx, sink::Sink& sink,
                                                  const std::string& key,
                                                  const std::string& content_sha256);

}  // namespace stw::readback
