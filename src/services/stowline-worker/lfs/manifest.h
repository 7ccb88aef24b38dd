// What a repository's Git LFS backup holds: every object its history has
// referenced in any run, each stored once under settings::LFSObjectKey for
// every repository, with the digest of the stored bytes (which is the
// object's id unless it is stored encrypted). The manifest is the LFS row's
// archive, written so that the same objects always give the same bytes; the
// row keeps it too, which is how pruning knows what another repository
// still needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::lfs {

struct Object {
  std::string OID;  // its SHA-256
  int64_t Size = 0;
  std::string Key;  // where the sink holds it
  int64_t StoredSize = 0;
  std::string StoredSHA256;
  bool operator==(const Object&) const = default;
};

struct Manifest {
  std::vector<Object> Objects;  // by OID
  // The objects of its last fetch the server no longer has.
  int MissingOnServer = 0;
  bool operator==(const Manifest&) const = default;
};

std::string Format(const Manifest& manifest);
Result<Manifest> Parse(std::string_view text);
// The objects text records missing on the server, read from the start that
// Format writes without reading the objects (planning asks it of every LFS
// row); 0 for text that is no manifest.
int MissingOnServerOf(std::string_view text);

}  // namespace stw::lfs
