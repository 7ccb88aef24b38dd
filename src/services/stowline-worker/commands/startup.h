// Process-wide start-up steps shared by the commands.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::commands {

// Removes SSL_CERT_FILE and SSL_CERT_DIR from the environment (the worker
// trusts only the system's certificate store) and warns about those that had
// a value.
void DropCertVars();

// Loads the environment files, then drops certificate overrides a file may
// have set; returns the files loaded.
Result<std::vector<std::string>> LoadEnv();

// The machine's host name, or "unknown-host".
std::string Hostname();

}  // namespace stw::commands
