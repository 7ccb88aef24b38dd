/*
 * Writes a file that only its owner can read, replacing any earlier one in a single step. The
 * directory is made and narrowed first, then the data goes to a temporary file beside the target,
 * is synced and closed, and is renamed over it. A failure before the rename leaves the old file as
 * it was, and TemporaryFile removes the partial one.
 */
#include "services/stowline-worker/credentials/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"
#include "platform/files/fd.h"

namespace stw::credentials {
namespace {

namespace fs = std::filesystem;

Status MakeDirs(const fs::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    // stat follows links, so a link to a directory is accepted as one.
    if (!S_ISDIR(st.st_mode)) return Fail(OSErrorf("mkdir", dir.string(), ENOTDIR));
    return Ok();
  }
  if (errno != ENOENT) return Fail(OSErrorf("stat", dir.string(), errno));
  // Parents come first: for "a/b/c" with only "a" present, "b" is made and then "c". The
  // comparison ends the recursion at the root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) STW_TRY(MakeDirs(dir.parent_path()));
  // EEXIST is no failure, since another process may have made the directory after the stat above.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(OSErrorf("mkdir", dir.string(), errno));
  }
  return Ok();
}

// The temporary file until it is renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void Renamed() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Status MakePrivateDirs(const std::string& dir) { return MakeDirs(fs::path(dir)); }

Status WritePrivateFile(const std::string& path, std::string_view data) {
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  STW_TRY(MakeDirs(dir));
  // MakeDirs leaves the mode of an existing directory alone, so it is narrowed here.
  if (chmod(dir.c_str(), 0700) != 0) return Fail(OSErrorf("chmod", dir.string(), errno));

  // The same directory means the same file system, which rename needs.
  const std::string name = "." + target.filename().string() + "." + crypto::RandomHex(8) + ".tmp";
  TemporaryFile temporary((dir / name).string());
  STW_ASSIGN_OR_RETURN(
      files::UniqueFd fd,
      files::Open(temporary.path(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  STW_TRY(files::WriteAll(fd.get(), data, temporary.path()));
  // Synced before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (fsync(fd.get()) != 0) return Fail(OSErrorf("sync", temporary.path(), errno));
  STW_TRY(fd.Close(temporary.path()));
  if (rename(temporary.path().c_str(), path.c_str()) != 0) {
    return Fail(OSErrorf("rename", temporary.path(), errno));
  }
  // From here the temporary name no longer exists, and the destructor must not unlink it.
  temporary.Renamed();
  return Ok();
}

}  // namespace stw::credentials
