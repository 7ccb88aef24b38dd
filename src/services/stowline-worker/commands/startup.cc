#include "services/stowline-worker/commands/startup.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/logging/logging.h"
#include "services/stowline-worker/config/config.h"

namespace stw::commands {

void DropCertVars() {
  std::vector<std::string> ignored;
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (*value != '\0') ignored.emplace_back(name);
    unsetenv(name);
  }
  if (ignored.empty()) return;
  logging::Default().Warn(
      "This worker trusts only the operating system's certificate store and ignores these variables; add a private CA to that store instead",
      {{"ignored", ignored}});
}

Result<std::vector<std::string>> LoadEnv() {
  auto loaded = config::LoadEnv();
  DropCertVars();
  return loaded;
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown-host";
  return buf;
}

}  // namespace stw::commands
