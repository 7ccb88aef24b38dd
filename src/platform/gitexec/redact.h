// Removal of secrets from texts that can reach a log or an error (private to
// gitexec).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/gitexec/gitexec.h"

namespace stw::gitexec {

class Redactor {
 public:
  // The literal secrets of one run: the runner's secrets, the configuration
  // values that carry credentials, the GIT_CONFIG_VALUE_* values of its
  // environment, and the credential inside each authorization header among
  // those.
  explicit Redactor(const Runner& runner);

  // Literal secrets first, then the patterns: user information and
  // passwords in addresses, GitHub tokens, authorization headers.
  std::string Redact(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;
};

// Whether a configuration value carries a credential. Plain settings (a
// compression level, a branch name) must not count: a one-character secret
// such as "0" would blank that character out of every message.
bool CarriesCredential(const ConfigParameter& parameter);

}  // namespace stw::gitexec
