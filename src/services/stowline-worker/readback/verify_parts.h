// What the files of the Verifier share (private to readback): what one
// check finds, the generation it checks and what it found of it.
#pragma once

#include <cstdint>
#include <string>

#include "services/stowline-worker/readback/generation.h"
#include "services/stowline-worker/readback/verifier.h"
#include "services/stowline-worker/state/state.h"

namespace stw::readback {

// The result of checking one archive, in the order the summary counts them.
enum class Finding {
  kOK,
  kDamaged,
  kCorrupt,
  kMissing,
  kUnreadable,
  kUnchecked,
  kChecksum,
  kUncommitted,
  kChanged,
};

struct Verifier::Target {
  state::Repo repo;
  Generation generation;
  // A previous or kept generation whose full archive is not the current
  // one: nothing makes it again.
  bool SinksOwn() const {
    return (generation.previous || generation.made) &&
           generation.pieces.front().key != repo.ArchiveKey;
  }
};

struct Verifier::Checked {
  Finding result;
  std::string detail;
  int64_t bytes = 0;
  // Unchecked for a fault of this machine: nothing to make again.
  bool local = false;
};

// Which generation of its repository a line checked, in an operator's words.
std::string WhichText(const Generation& generation);

}  // namespace stw::readback
