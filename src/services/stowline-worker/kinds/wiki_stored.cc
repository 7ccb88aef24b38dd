#include "services/stowline-worker/kinds/wiki_stored.h"

#include "services/stowline-worker/settings/wiki.h"

namespace stw::kinds {

std::string_view WikiStored::RowSuffix() const { return settings::kWikiSuffix; }

}  // namespace stw::kinds
