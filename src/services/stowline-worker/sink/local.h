// The local sink: a directory holding each archive with a checksum sidecar
// and the previous generation of every archive whose content changed.
#pragma once

#include <chrono>
#include <string>

#include "platform/files/fd.h"
#include "services/stowline-worker/sink/sink.h"

namespace stw::sink {

class DirChanges;
class StagedFile;

class Local : public Sink,
              public Reader,
              public Lister,
              public Filer,
              public RecordsChecksums,
              public Generations,
              public Copier,
              public ConcurrentPuts,
              public Adopter {
 public:
  // The directory must exist; the sink never creates it.
  static Result<std::unique_ptr<Local>> NewLocal(std::string_view dir);
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  const std::string& Dir() const { return dir_; }

  Status Put(const Context& ctx, std::string_view key, ReadStream& reader, int64_t size,
             std::string_view sha256) override;
  Result<Object> Stat(const Context& ctx, std::string_view key) override;
  Status Delete(const Context& ctx, std::string_view key) override;
  Result<std::unique_ptr<ReadStream>> Open(const Context& ctx, std::string_view key) override;
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view suffix) override;
  Result<std::vector<std::string>> ListUnder(const Context& ctx, std::string_view prefix) override;
  Result<std::string> File(std::string_view key) override;
  bool Records() const override { return true; }
  std::string PreviousKey(std::string_view key) const override;
  Status Copy(const Context& ctx, std::string_view from, std::string_view to, int64_t size,
              std::string_view sha256) override;
  Result<bool> Adopt(const Context& ctx, std::string_view key, const std::string& path,
                     int64_t size, std::string_view sha256) override;

  // Upkeep of a sink opened for writing, from one listing of the directory.
  // removed: how many ".~stw-" files of writes that a killed process left it
  // removed, once older than max_age. restored: how many missing sidecars of
  // previous generations it wrote, for those whose content proves to match
  // the current archive's sidecar (a put stopped between the two).
  struct Upkept {
    Result<int> removed, restored;
  };
  Upkept Upkeep(const Context& ctx, std::chrono::nanoseconds max_age);

 private:
  Result<int> RemoveStaleTemporaryFiles(const std::vector<std::string>& temporaries,
                                        std::chrono::nanoseconds max_age);
  Result<int> RestorePreviousChecksums(const Context& ctx,
                                       const std::vector<std::string>& generations);

  struct Plan;
  Local(std::string dir, files::UniqueFd dir_fd)
      : dir_(std::move(dir)), dir_fd_(std::move(dir_fd)) {}
  std::string Path(std::string_view name) const;
  Result<Plan> PlanPut(const Context& ctx, const std::string& key, std::string_view sha256) const;
  Result<std::unique_ptr<StagedFile>> StageChecksum(std::string_view digest,
                                                    const std::string& name) const;
  // Puts the staged content under key with its sidecar (the second half
  // of a put).
  Status install(const Context& ctx, const std::string& key, std::unique_ptr<StagedFile> content,
                 std::string_view sha256);
  Status keepPrevious(DirChanges& changes, const std::string& key, StagedFile* prev_sidecar);

  std::string dir_;
  // The directory, held open: the checks of every run look up one name in
  // it per archive, without resolving the whole path each time.
  files::UniqueFd dir_fd_;
};

// The SHA-256 named by the first field of a checksum file's first line, in
// lower case; empty when the file is missing or holds no valid digest.
std::string ReadChecksum(const std::string& path);
// The same for a file named relative to an open directory.
std::string ReadChecksumAt(int dir_fd, const std::string& name);

}  // namespace stw::sink
