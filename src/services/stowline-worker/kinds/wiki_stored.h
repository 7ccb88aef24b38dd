// A repository's wiki as verify and restore read it back: a repository of
// its own, restored as "<name>.wiki.git".
#pragma once

#include "services/stowline-worker/readback/stored_kind.h"

namespace stw::kinds {

class WikiStored final : public readback::StoredKind {
 public:
  std::string_view RowSuffix() const override;
  readback::Place Restored() const override { return readback::Place::kOwnRepository; }
};

}  // namespace stw::kinds
