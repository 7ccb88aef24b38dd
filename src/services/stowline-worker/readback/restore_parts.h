// What the files of the Restorer share (private to readback): a repository
// to restore, what became of it, and the usage error for names the state
// has no archive of.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/stowline-worker/readback/generation.h"
#include "services/stowline-worker/readback/restorer.h"
#include "services/stowline-worker/readback/stored_kind.h"
#include "services/stowline-worker/settings/format.h"
#include "services/stowline-worker/state/state.h"

namespace stw::readback {

struct Restorer::Target {
  state::Repo repo;
  const StoredKind* kind = nullptr;  // null: a repository's
  Generation generation;
  settings::Format format;
  std::filesystem::path path;  // where the repository goes
  // The rows of the kinds restored into it.
  struct Into {
    const StoredKind* kind;
    const state::Repo* row;
  };
  std::vector<Into> into;
};

// A line a kind's unpacking says after the table, under its heading.
struct Restorer::Note {
  const StoredKind* kind;
  std::string line;
};

struct Restorer::Outcome {
  std::string_view result;
  std::string detail;
  int64_t bytes = 0;
  std::vector<Note> notes;
};

// The usage error for names the state records no archive of.
Error NoArchiveOf(const std::set<std::string>& names);

}  // namespace stw::readback
