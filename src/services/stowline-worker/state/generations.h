// The generations of an archive that a retention policy keeps: when each was
// stored, and the stored archives it is read from under keys that no later
// run changes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "services/stowline-worker/state/chain.h"

namespace stw::state {

struct Generation {
  // When the run stored it, to the millisecond: the generation's name.
  std::chrono::system_clock::time_point Made;
  // A whole archive: one link without refs. A bundle kept in increments:
  // the chain's full bundle and the increments up to this generation, with
  // the refs each leaves.
  std::vector<Link> Links;
  bool operator==(const Generation&) const = default;
};

// Oldest first. The text the state keeps them in, and back; none is "".
std::string FormatGenerations(const std::vector<Generation>& generations);
Result<std::vector<Generation>> ParseGenerations(std::string_view text);

// The stored keys the generations read, each once, oldest first.
std::vector<std::string> GenerationKeys(const std::vector<Generation>& generations);

// "20261218T064358.123Z": a generation's time as it ends its key.
std::string GenerationStamp(std::chrono::system_clock::time_point made);
// Where the whole archive stored under key at made is kept.
std::string GenerationKey(std::string_view key, std::chrono::system_clock::time_point made);
// The key a generation's key was made from; any other key as it is.
std::string GenerationBase(std::string_view generation_key);
// The same, strictly: empty for a key that is no generation's.
std::string_view GenerationSource(std::string_view generation_key);

}  // namespace stw::state
