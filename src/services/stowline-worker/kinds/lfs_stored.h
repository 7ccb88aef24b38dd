// A repository's Git LFS objects as verify and restore read them back: a
// manifest naming each object stored under its id, restored into its
// repository's restored bundle where git lfs looks for them.
#pragma once

#include "services/stowline-worker/readback/stored_kind.h"

namespace stw::kinds {

class LFSStored final : public readback::StoredKind {
 public:
  std::string_view RowSuffix() const override;
  readback::Place Restored() const override { return readback::Place::kInto; }
  std::string_view Format() const override;
  // Its manifest parses.
  Status Check(const std::string& path) const override;
  bool NamesObjects() const override { return true; }
  Result<std::vector<readback::StoredObject>> ObjectsOf(const state::Repo& row) const override;
  std::string_view ObjectNoun(size_t count) const override;
  // Writes each object the manifest its row records lists, read back,
  // decrypted where it is stored encrypted, and checked against its id. A
  // manifest that does not parse restores none.
  Status Unpack(const Context& ctx, const readback::Unpacking& unpacking) const override;
};

}  // namespace stw::kinds
