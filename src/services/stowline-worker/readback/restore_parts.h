// What the files of the Restorer share (private to readback): a repository
// to restore, what became of it, and the usage error for names the state
// has no archive of.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/stowline-worker/lfs/manifest.h"
#include "services/stowline-worker/readback/generation.h"
#include "services/stowline-worker/readback/restorer.h"
#include "services/stowline-worker/settings/format.h"
#include "services/stowline-worker/state/state.h"

namespace stw::readback {

struct Restorer::Target {
  state::Repo repo;
  Generation generation;
  settings::Format format;
  std::filesystem::path path;  // where the repository goes
  // A repository's Git LFS objects, restored into it: their manifest.
  std::optional<lfs::Manifest> lfs;
};

struct Restorer::Outcome {
  std::string_view result;
  std::string detail;
  int64_t bytes = 0;
  // Release assets restored under another name than their own.
  std::vector<std::string> moved;
};

// The usage error for names the state records no archive of.
Error NoArchiveOf(const std::set<std::string>& names);

}  // namespace stw::readback
