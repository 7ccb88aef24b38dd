// The desktop's URL opener as the e2e tests install it: headless Chromium,
// a script the worker starts first on its PATH.
#pragma once

#include <filesystem>
#include <string>

namespace stw::e2e {

// The script's body. Each browser gets a profile of its own under dir: the
// worker does not wait for the opener, so one may still be closing when the
// next starts, and a profile in use makes the next one leave at once.
// Nothing reaches past the machine; Chromium will not start its sandbox as
// root.
inline std::string ChromiumOpener(const std::filesystem::path& dir) {
  return "profile=$(mktemp -d " + (dir / "profile.XXXXXX").string() +
         ")\n"
         "sandbox=; [ \"$(id -u)\" = 0 ] && sandbox=--no-sandbox\n"
         "exec chromium --headless=new --disable-gpu $sandbox --no-first-run "
         "--disable-background-networking --disable-component-update --disable-sync "
         "--disable-quic --user-data-dir=\"$profile\" --virtual-time-budget=10000 "
         "--dump-dom \"$1\" >/dev/null 2>&1";
}

}  // namespace stw::e2e
