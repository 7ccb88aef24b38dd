// Every kind of thing the worker keeps beside a repository, in the order the
// run reports them: adding a kind is adding it here, to both lists.
#pragma once

#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/readback/stored_kind.h"

namespace stw::kinds {

// As the engine backs them up.
engine::KindList All();
// As verify and restore read them back: the same kinds, in the same order.
readback::StoredKinds Stored();

}  // namespace stw::kinds
