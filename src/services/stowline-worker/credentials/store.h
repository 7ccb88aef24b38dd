// Logins kept between runs, each under a key, in the OS keychain or in the
// private file credentials.json. The file is always the index: it lists
// every key with its metadata and where the secret lives.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "services/stowline-worker/credentials/credential.h"
#include "services/stowline-worker/credentials/keyring.h"

namespace stw::credentials {

struct Document;

// The key is not in the file.
inline constexpr Sentinel ErrNothingStored{"credentials: nothing is stored"};
// The store has no keychain interface.
inline constexpr Sentinel ErrNoKeychain{"no OS keychain is available"};

// The keychain service of every entry; the account is the login's key.
inline constexpr const char* kService = "stowline";

// How long one keychain call may take before it is abandoned.
inline constexpr std::chrono::seconds kKeychainTimeout{15};

class Store {
 public:
  // A store over dir with the system keychain.
  static Store Open(std::string dir);
  // keyring may be null (no keychain); timeout bounds each keychain call,
  // counted on clock (null: the machine's).
  Store(std::string dir, std::shared_ptr<Keyring> keyring, std::chrono::nanoseconds timeout,
        std::shared_ptr<const Clock> clock = nullptr);

  // The path of credentials.json.
  std::string Path() const;

  // Every stored login without secrets, sorted by key.
  Result<std::vector<Info>> List() const;
  // One login without secrets, or ErrNothingStored; never asks the keychain.
  Result<Info> Lookup(std::string_view key) const;
  // Every call below waits for the store's lock and the keychain only
  // until ctx ends (then fails with its error).

  // One login with its secrets, or ErrNothingStored.
  Result<Credential> Get(const Context& ctx, std::string_view key) const;
  // Stores a login under key in mode.
  Result<Saved> Save(const Context& ctx, std::string_view key, const Credential& credential,
                     Mode mode);
  // Replaces a stored login where it lives (refreshed tokens); falls back to
  // the file when its keychain entry cannot be written; ErrNothingStored
  // when there is none.
  Result<Saved> Update(const Context& ctx, std::string_view key, const Credential& credential);
  // Removes a login from the file and the keychain; whether anything was
  // removed, and the failure, which may come after something was removed.
  std::pair<bool, Error> Delete(const Context& ctx, std::string_view key);
  // Whether Save in mode could store a login now: the file is readable and
  // its directory writable, and for mode keychain the keychain unlocked.
  // Asked before a login flow, so that no flow's secret is made and lost.
  Status CheckWritable(const Context& ctx, Mode mode);

 private:
  class WriterLock;
  Result<WriterLock> lock(const Context& ctx) const;
  Result<std::unique_lock<std::mutex>> hold(const Context& ctx) const;
  void removeStaleTemporaries() const;

  Result<Document> read() const;
  Status write(Document& document) const;
  Status setKeychain(const Context& ctx, std::string_view key, const Credential& credential) const;

  template <typename T, typename Operation>
  Result<T> keychain(const Context& ctx, Operation operation) const;

  std::string dir_;
  std::shared_ptr<Keyring> keyring_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<const Clock> clock_;
  // Serialises this store's operations, keychain calls included; held
  // before the file lock.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
};

}  // namespace stw::credentials
