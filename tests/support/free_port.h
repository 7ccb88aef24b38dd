// A loopback port for a server a test starts as another program.
#pragma once

namespace stw::testing {

// A port on 127.0.0.1 that nothing listens on right now; throws when none
// can be found.
int FreePort();

}  // namespace stw::testing
