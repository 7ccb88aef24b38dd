// The operating system's keychain: one secret text per service and account.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::credentials {

// The keychain's answer for an entry it does not have.
inline constexpr Sentinel ErrKeychainNotFound{"the OS keychain has no such entry"};
// The keychain is there but locked: unlocking needs a prompt.
inline constexpr Sentinel ErrKeychainLocked{"secret service: the keychain is locked"};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // The secret, or ErrKeychainNotFound. Where several entries match, the
  // one this program wrote.
  virtual Result<std::string> Get(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the entry, and removes every other entry with the
  // same service and account.
  virtual Status Set(const std::string& service, const std::string& account,
                     const std::string& secret) = 0;
  // Whether an entry could be written now (reachable and unlocked).
  virtual Status Check() = 0;
  // ErrKeychainNotFound when there is no entry.
  virtual Status Delete(const std::string& service, const std::string& account) = 0;
};

// The Secret Service of the session bus, through libsecret. Entries carry
// the attributes "service" and "account" and nothing that ties them to this
// program, so any client (secret-tool) finds them by those two (the
// worker's own carry its schema name, which lets it prefer them). A locked
// keychain, or one without a default collection, is a failure: unlocking
// and creating collections need a prompt that a worker cannot answer.
std::shared_ptr<Keyring> SystemKeyring();

}  // namespace stw::credentials
