// Writing a file so that its target is replaced whole or not at all.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/files/fd.h"
#include "services/stowline-worker/sink/sink.h"

namespace stw::sink {

// The prefix of the files being written in a sink's directory.
inline constexpr std::string_view kTempPrefix = ".~stw-";

// A new ".~stw-" file (mode 0600) in a directory: written, flushed to
// stable storage, then moved to its place by rename. Removed when dropped
// unless released after that rename.
class StagedFile {
 public:
  static Result<std::unique_ptr<StagedFile>> Create(const std::string& dir);
  // The file at path moved into dir under a new ".~stw-" name instead (it
  // keeps its content); null when it is on another file system, and then
  // it stays where it was.
  static Result<std::unique_ptr<StagedFile>> Adopt(const std::string& dir, const std::string& path);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Appends to the file.
  const Writer& writer() const { return writer_; }
  // Flushes the content to stable storage and closes the file.
  Status Finish();
  // The file's name in its directory.
  const std::string& Name() const { return name_; }
  // The file is no longer this object's to remove (it was renamed).
  void Release() { released_ = true; }

 private:
  StagedFile(files::UniqueFd fd, std::string dir, std::string name);
  Status Write(std::string_view data);

  files::UniqueFd fd_;
  std::string dir_, name_;
  Writer writer_;
  bool released_ = false;
};

// Writes a new file through write and renames it to dir/name. On any
// failure the temporary file is removed and the step's error returned.
Status WriteAtomic(const std::string& dir, std::string_view name,
                   const std::function<Status(const Writer&)>& write);

// Flushes dir's entries, so that renames in it survive a crash.
void SyncDirectory(const std::string& dir);

}  // namespace stw::sink
