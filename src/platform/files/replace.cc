/*
 * Replaces a file by writing a complete temporary one beside it and renaming that over the target.
 * TemporaryFile guards the temporary name from before the open until the rename has succeeded, so
 * a failure on the way removes it and leaves the old target untouched. The order write, sync,
 * close, rename must stay as it is.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/errors/os_error.h"
#include "platform/files/fd.h"
#include "platform/files/files.h"

namespace stw::files {
namespace {

namespace fs = std::filesystem;

// The temporary file until it is renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Runs on each early return of ReplaceFile; Renamed empties the path first when the file has
  // become the target.
  ~TemporaryFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void Renamed() { path_.clear(); }

 private:
  std::string path_;
};

// Sixteen hexadecimal digits from the system's random source.
Result<std::string> RandomPart() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return Fail(OSErrorf("getrandom", "", errno));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  STW_ASSIGN_OR_RETURN(const std::string random, RandomPart());
  // It sits in the target's own directory because rename cannot cross file systems. For "a/b.txt"
  // the name is "a/.b.txt.", the random digits and ".tmp".
  TemporaryFile temporary(
      (dir / ("." + target.filename().string() + "." + random + ".tmp")).string());
  STW_ASSIGN_OR_RETURN(UniqueFd fd, Open(temporary.path(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                         static_cast<int>(mode)));
  STW_TRY(WriteAll(fd.get(), data, temporary.path()));
  // Without the sync before the rename, a crash could leave the target's name on a file whose data
  // never reached the disk.
  if (fsync(fd.get()) != 0) return Fail(OSErrorf("sync", temporary.path(), errno));
  // Closed explicitly so that an error reported only at close still stops the rename.
  STW_TRY(fd.Close(temporary.path()));
  if (rename(temporary.path().c_str(), path.c_str()) != 0) {
    return Fail(OSErrorf("rename", temporary.path(), errno));
  }
  temporary.Renamed();
  return Ok();
}

}  // namespace stw::files
