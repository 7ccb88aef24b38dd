/*
 * Resolves a path by its text without following symbolic links, so the path need not exist, and
 * "/a/../b" becomes "/b" even when "/a" is a link.
 */
#include <filesystem>

#include "platform/errors/os_error.h"
#include "platform/files/files.h"

namespace stw::files {

Result<std::string> Abs(std::string_view path) {
  std::error_code ec;
  std::string cleaned = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) return Fail(OSErrorf("getwd", "", ec.value()));
  while (cleaned.size() > 1 && cleaned.ends_with('/')) cleaned.pop_back();
  return cleaned;
}

}  // namespace stw::files
