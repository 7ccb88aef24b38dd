// A repository's release assets as verify and restore read them back: a
// manifest naming each asset stored under its own key, restored as
// "<name>.assets/<tag>/<asset>" beside its repository.
#pragma once

#include "services/stowline-worker/readback/stored_kind.h"

namespace stw::kinds {

class AssetsStored final : public readback::StoredKind {
 public:
  std::string_view RowSuffix() const override;
  readback::Place Restored() const override { return readback::Place::kBeside; }
  std::string_view Format() const override;
  std::string_view DirectorySuffix() const override { return ".assets"; }
  // Its manifest parses.
  Status Check(const std::string& path) const override;
  bool NamesObjects() const override { return true; }
  Result<std::vector<readback::StoredObject>> ObjectsOf(const state::Repo& row) const override;
  std::string_view ObjectNoun(size_t count) const override;
  // Writes each asset the manifest lists, read back, decrypted where it is
  // stored encrypted, and checked against the digest of its content; one
  // that cannot keep its own name as a path (a "/" in it, too long, taken)
  // adds a note naming where it went.
  Status Unpack(const Context& ctx, const readback::Unpacking& unpacking) const override;
  std::string_view NotesHeading() const override;
};

}  // namespace stw::kinds
