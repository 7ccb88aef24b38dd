#include "services/stowline-worker/archive/workdir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/errors/os_error.h"

namespace stw::archive {

namespace fs = std::filesystem;

Result<std::string> TempRoot(std::string_view temp_dir, bool create) {
  if (temp_dir.empty()) return Fail(Errorf("no temporary directory is configured"));
  std::error_code ec;
  const fs::path root = fs::absolute(temp_dir, ec);
  if (ec) return Fail(OSErrorf("getwd", "", ec.value()));
  if (!create) return root.string();
  // Every missing level is made private, like the root itself.
  fs::path partial;
  for (const auto& part : root) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(OSErrorf("mkdir", partial.string(), errno));
    }
  }
  return root.string();
}

Result<std::string> MakeWorkDir(const std::string& root, std::string_view prefix) {
  std::string pattern = (fs::path(root) / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return Fail(OSErrorf("mkdtemp", pattern, errno));
  return pattern;
}

int64_t RegularFileBytes(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto size = it->file_size(entry_ec);
    if (!entry_ec) total += static_cast<int64_t>(size);
  }
  return total;
}

}  // namespace stw::archive
