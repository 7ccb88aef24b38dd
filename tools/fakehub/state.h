// The fake GitHub's shared state (private to fakehub).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/fakehub/fakehub.h"

namespace stw::fakehub {

struct FakeHub::State {
  mutable std::mutex mu;
  std::map<std::string, RepoMeta> repos;                          // by lower-case owner/name
  std::map<std::string, std::pair<std::string, int64_t>> tokens;  // token -> login, id
  std::vector<Installation> installations;
  std::vector<std::pair<std::string, Fault>> faults;
  std::vector<RequestRecord> requests;
  std::string git_authorization;
  int64_t next_id = 1000;
};

// The newest change of a bare repository's references, as GitHub's
// pushed_at (RFC 3339, whole seconds); empty when it has none.
std::string RefsTime(const std::filesystem::path& repo);

std::string Lower(std::string_view s);

}  // namespace stw::fakehub
