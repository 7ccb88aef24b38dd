// Recipients (public keys, "age1…") and identities (private keys,
// "AGE-SECRET-KEY-1…") of the encrypted file format's X25519 type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::age {

// A public key that files are encrypted to.
class Recipient {
 public:
  // The key of "age1…"; the error names the text unless it looks like a
  // private key, which is never repeated.
  static Result<Recipient> Parse(std::string_view text);

  // The "age1…" text.
  std::string Text() const;
  const std::string& Key() const { return key_; }
  bool operator==(const Recipient&) const = default;

 private:
  friend class Identity;
  explicit Recipient(std::string key) : key_(std::move(key)) {}
  std::string key_;  // 32 bytes
};

// A private key that opens files encrypted to its recipient. Its secret is
// wiped when the object goes away and never appears in an error.
class Identity {
 public:
  static Result<Identity> Parse(std::string_view text);
  // A new identity from the secure random source.
  static Result<Identity> Generate();

  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;
  ~Identity();

  // The "AGE-SECRET-KEY-1…" text.
  std::string Text() const;
  const Recipient& PublicKey() const { return recipient_; }
  const std::string& Secret() const { return secret_; }

 private:
  Identity(std::string secret, Recipient recipient)
      : secret_(std::move(secret)), recipient_(std::move(recipient)) {}
  std::string secret_;  // 32 bytes
  Recipient recipient_;
};

// Recipients given as text: entries separated by commas or by lines, with
// "#" starting a comment that runs to the end of its line; blank entries are
// skipped. where names the source in errors ("BACKUP_ENCRYPT_RECIPIENTS",
// a file's name). At least one is required.
Result<std::vector<Recipient>> ParseRecipients(std::string_view text, std::string_view where);

// The identities of an identity file, as age-keygen writes it (one a line,
// "#" comments). The file must be readable by its owner only; errors name
// the file and line, never its content.
Result<std::vector<Identity>> ReadIdentityFile(const std::string& path);

}  // namespace stw::age
