// The program's command table and its general usage text.
#pragma once

#include <ostream>
#include <vector>

#include "services/stowline-worker/commands/command.h"

namespace stw::commands {

// The command table, in the order of the usage listing.
const std::vector<Command>& Commands();

void Usage(std::ostream& out);

}  // namespace stw::commands
