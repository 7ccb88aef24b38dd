/*
 * Creates directories closed to other users and places files in them. WritePrivateFile builds the
 * parent chain through the recursive MakeDirs, tightens the last directory, and only then hands
 * the data to ReplaceFile, so the file never appears in a directory that still has wider
 * permissions.
 */
#include "platform/files/private_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/errors/os_error.h"
#include "platform/files/files.h"

namespace stw::files {
namespace {

namespace fs = std::filesystem;

Status MakeDirs(const fs::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(OSErrorf("mkdir", dir.string(), ENOTDIR));
    return Ok();
  }
  if (errno != ENOENT) return Fail(OSErrorf("stat", dir.string(), errno));
  // Parents come first, since mkdir makes one level only. The parent of "/" is "/" itself, so the
  // comparison ends the recursion.
  if (dir.has_parent_path() && dir.parent_path() != dir) STW_TRY(MakeDirs(dir.parent_path()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(OSErrorf("mkdir", dir.string(), errno));
  }
  return Ok();
}

}  // namespace

Status MakePrivateDirs(const std::string& dir) { return MakeDirs(fs::path(dir)); }

Status WritePrivateFile(const std::string& path, std::string_view data) {
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  STW_TRY(MakeDirs(dir));
  // MakeDirs leaves an existing directory's mode alone, so it is set here on each write.
  if (chmod(dir.c_str(), 0700) != 0) return Fail(OSErrorf("chmod", dir.string(), errno));
  return files::ReplaceFile(path, data);
}

}  // namespace stw::files
