// A repository's metadata as verify and restore read it back: an archive
// of JSON documents, restored as those files and the page that shows them
// in "<name>.meta" beside its repository.
#pragma once

#include "services/stowline-worker/readback/stored_kind.h"

namespace stw::kinds {

class MetadataStored final : public readback::StoredKind {
 public:
  std::string_view RowSuffix() const override;
  readback::Place Restored() const override { return readback::Place::kBeside; }
  std::string_view Format() const override;
  std::string_view DirectorySuffix() const override { return ".meta"; }
  // Every JSON document it holds parses.
  Status Check(const std::string& path) const override;
  Status Unpack(const Context& ctx, const readback::Unpacking& unpacking) const override;
};

}  // namespace stw::kinds
