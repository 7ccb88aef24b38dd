// The primitives of the encrypted file format, over OpenSSL: X25519,
// HKDF-SHA-256 and ChaCha20-Poly1305.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::age {

inline constexpr size_t kX25519Size = 32;
inline constexpr size_t kKeySize = 32;  // every key HKDF derives
inline constexpr size_t kTagSize = 16;  // Poly1305's
inline constexpr size_t kNonceSize = 12;

// The public key of an X25519 secret (both 32 bytes).
Result<std::string> X25519Public(std::string_view secret);
// The X25519 secret both sides share; an error when it is all zero (a
// public key of low order).
Result<std::string> X25519Shared(std::string_view secret, std::string_view peer_public);

// kKeySize bytes of HKDF-SHA-256 (extract with salt, expand with info).
std::string Hkdf(std::string_view ikm, std::string_view salt, std::string_view info);

// ChaCha20-Poly1305 under one key, for many nonces: the context is made
// once, each call only sets the nonce.
class ChaChaPoly {
 public:
  using Nonce = std::array<uint8_t, kNonceSize>;
  explicit ChaChaPoly(std::string_view key);
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // plaintext's ciphertext and tag (kTagSize bytes more), appended to out.
  void Seal(const Nonce& nonce, std::string_view plaintext, std::string& out);
  // The plaintext of sealed (ciphertext and tag), appended to out; false
  // when the tag does not match (out is then as it was).
  bool Open(const Nonce& nonce, std::string_view sealed, std::string& out);

 private:
  std::array<uint8_t, kKeySize> key_{};
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
};

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret);

// A secret's bytes, wiped when it goes away.
class Secret {
 public:
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(bytes_); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace stw::age
