// Every kind of thing the worker keeps beside a repository, in the order the
// run reports them: adding a kind is adding it here.
#pragma once

#include "services/stowline-worker/engine/kind.h"

namespace stw::kinds {

engine::KindList All();

}  // namespace stw::kinds
