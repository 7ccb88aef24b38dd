// A keychain in memory for the store's tests; Set and Delete can be made to
// fail. It runs the keychain contract beside the real one.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "services/stowline-worker/credentials/keyring.h"

namespace stw::credentials {

// Keeps secrets in a map keyed by service and account, and answers as the keychain contract
// demands. A test sets a failure with FailSets or FailDeletes, and later calls return it until
// another value is set; an empty Error ends it. One mutex guards the entries and both failures,
// because the store calls a keychain from separate threads while the test may be reading or
// changing it.
class MemoryKeyring : public Keyring {
 public:
  Result<std::string> Get(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mu_);
    const auto it = entries_.find({service, account});
    if (it == entries_.end()) return Fail(Error(ErrKeychainNotFound));
    return it->second;
  }
  Status Set(const std::string& service, const std::string& account,
             const std::string& secret) override {
    std::lock_guard lock(mu_);
    // Tested before the map is touched, so a failed Set leaves the earlier secret in place.
    if (set_failure_) return Fail(set_failure_);
    entries_[{service, account}] = secret;
    return Ok();
  }
  Status Delete(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mu_);
    // A set failure wins over the not-found answer, even for an entry that does not exist.
    if (delete_failure_) return Fail(delete_failure_);
    if (entries_.erase({service, account}) == 0) return Fail(Error(ErrKeychainNotFound));
    return Ok();
  }
  Status Check() override {
    std::lock_guard lock(mu_);
    // Check shares the failure of Set: a keychain that refuses writes must not report itself
    // writable.
    if (set_failure_) return Fail(set_failure_);
    return Ok();
  }
  void FailSets(Error failure) {
    std::lock_guard lock(mu_);
    set_failure_ = std::move(failure);
  }
  void FailDeletes(Error failure) {
    std::lock_guard lock(mu_);
    delete_failure_ = std::move(failure);
  }
  // The entries as "service/account" and secret.
  std::map<std::string, std::string> Entries() {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> out;
    for (const auto& [key, secret] : entries_) out[key.first + "/" + key.second] = secret;
    return out;
  }

 private:
  std::mutex mu_;
  // The key is a pair and not a joined text, which keeps ("stowline/a", "b") and ("stowline",
  // "a/b") apart.
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  Error set_failure_, delete_failure_;
};

}  // namespace stw::credentials
