/*
 * Chooses one environment file, parses it whole and sets the variables that the process does not
 * already have. A non-empty ENV_FILE decides alone, and any failure to load it is an error;
 * otherwise the .env at the source root is used if there is one. Load picks the path and adds
 * context to errors, while LoadFile reads, parses and applies.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/envfile/envfile.h"
#include "platform/errors/os_error.h"
#include "platform/files/fd.h"
#include "platform/text/quote.h"

namespace stw::envfile {
namespace {

// A view of a whole literal, so its data() ends in NUL as getenv requires.
constexpr std::string_view kEnvFileVar = "ENV_FILE";

Result<std::string> ReadFile(const std::string& path) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd fd, files::Open(path, O_RDONLY));
  return files::ReadAll(fd.get(), path);
}

Status LoadFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(Errorf("read env file {}: {}", path, content.error()));
  auto pairs = Parse(*content);
  if (!pairs) {
    return Fail(
        Errorf("parse env file {}: invalid syntax at line {}", path, FirstBadLine(*content)));
  }
  // Presence is judged against the environment as it was before this file,
  // so that a name the file repeats takes its last value, as its own
  // expansion already does.
  std::set<std::string, std::less<>> present;
  // A variable set to the empty string gives a non-null pointer here and so counts as present.
  for (const auto& pair : *pairs) {
    if (std::getenv(pair.first.c_str()) != nullptr) present.insert(pair.first);
  }
  for (const auto& [name, value] : *pairs) {
    if (present.contains(name)) continue;
    // The 1 allows overwriting, which a repeated name needs for its last value to win. If a call
    // fails, the variables set before it stay set.
    if (setenv(name.c_str(), value.c_str(), 1) != 0) {
      return Fail(Errorf("set {} from {}: {}", name, path, OSErrorf("setenv", "", errno)));
    }
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> Load(const SourceTree& tree) {
  if (const char* named = std::getenv(kEnvFileVar.data()); named != nullptr && *named != '\0') {
    // Copied because LoadFile calls setenv, which may invalidate the pointer from getenv, and the
    // value is still needed for the error text.
    const std::string value = named;
    std::error_code ec;
    const std::string path = std::filesystem::absolute(value, ec).string();
    if (ec) {
      return Fail(Errorf("resolve {}={}: {}", kEnvFileVar, text::Quote(value),
                         OSErrorf("getcwd", "", ec.value())));
    }
    if (auto loaded = LoadFile(path); !loaded) {
      return Fail(Errorf("load {}={}: {}", kEnvFileVar, text::Quote(value), loaded.error()));
    }
    return std::vector<std::string>{path};
  }
  const auto root = FindRoot(tree);
  if (!root) return std::vector<std::string>{};
  const std::string path = (std::filesystem::path(*root) / ".env").string();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // Having no .env is normal and loads nothing. Other failures, such as a denied permission, are
    // reported so that an existing file is not silently ignored.
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(Errorf("stat {}: {}", path, OSErrorf("stat", path, errno)));
  }
  if (S_ISDIR(st.st_mode)) return Fail(Errorf("env file {} is a directory", path));
  STW_TRY(LoadFile(path));
  return std::vector<std::string>{path};
}

}  // namespace stw::envfile
