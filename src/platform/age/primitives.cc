/*
 * Wraps OpenSSL for key agreement, key derivation and authenticated encryption. The X25519
 * functions return their failures, while derivation and sealing throw when the library fails;
 * opening answers false instead. A cipher object keeps one context for each direction with the key
 * already set, and both directions append to the caller's string.
 */
#include "platform/age/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <stdexcept>

namespace stw::age {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The length is checked first, so a null key from OpenSSL is reported as missing support, not as a
// bad length.
Result<Pkey> PrivateKey(std::string_view secret) {
  if (secret.size() != kX25519Size) return Fail(Errorf("an X25519 key is 32 bytes"));
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Bytes(secret), secret.size()));
  if (!key) return Fail(Errorf("X25519 is not available"));
  return key;
}

}  // namespace

Result<std::string> X25519Public(std::string_view secret) {
  STW_ASSIGN_OR_RETURN(const Pkey key, PrivateKey(secret));
  std::string out(kX25519Size, '\0');
  // Goes in as the room available and comes back as the length written, hence the comparison after
  // the call.
  size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &size) !=
          1 ||
      size != kX25519Size) {
    return Fail(Errorf("X25519: no public key"));
  }
  return out;
}

Result<std::string> X25519Shared(std::string_view secret, std::string_view peer_public) {
  STW_ASSIGN_OR_RETURN(const Pkey key, PrivateKey(secret));
  if (peer_public.size() != kX25519Size) return Fail(Errorf("an X25519 share is 32 bytes"));
  // May be null, as may ctx; the condition below tests both before using them.
  const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(peer_public),
                                              peer_public.size()));
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::string out(kX25519Size, '\0');
  size_t size = out.size();
  // OpenSSL refuses an all-zero result itself; the check below says so
  // whatever the version.
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size) != 1 ||
      size != kX25519Size || std::all_of(out.begin(), out.end(), [](char c) { return c == 0; })) {
    return Fail(Errorf("X25519: the share gives no usable secret"));
  }
  return out;
}

std::string Hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can be dropped at once.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) throw std::runtime_error("HKDF is not available");
  char digest[] = "SHA256";
  // These entries point at the caller's bytes without copying them, so the views must stay alive
  // until the derive call returns.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(kKeySize, '\0');
  const int ok =
      EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  // Freed before the result is tested, so that the throw below does not leak it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("HKDF failed");
  return out;
}

// Copies the key, so a caller may pass a view of a temporary that is wiped right afterwards.
ChaChaPoly::ChaChaPoly(std::string_view key) {
  if (key.size() != kKeySize) throw std::invalid_argument("ChaCha20-Poly1305 takes a 32-byte key");
  std::copy(key.begin(), key.end(), key_.begin());
  seal_ = EVP_CIPHER_CTX_new();
  open_ = EVP_CIPHER_CTX_new();
  if (seal_ == nullptr || open_ == nullptr ||
      EVP_EncryptInit_ex(seal_, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(open_, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so both contexts are released here.
    // Freeing a null one does nothing.
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    throw std::runtime_error("ChaCha20-Poly1305 is not available");
  }
}

ChaChaPoly::~ChaChaPoly() {
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
}

// The tag follows the ciphertext, which is as long as the plaintext: a 16-byte file key becomes 32
// bytes, the last 16 being the tag. plaintext must not point into out, whose resize may move its
// memory, and its length must fit an int. The caller must not repeat a nonce under one key.
void ChaChaPoly::Seal(const Nonce& nonce, std::string_view plaintext, std::string& out) {
  const size_t start = out.size();
  out.resize(start + plaintext.size() + kTagSize);
  auto* to = reinterpret_cast<unsigned char*>(out.data() + start);
  int n = 0;
  int last = 0;
  if (EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(seal_, to, &n, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(seal_, to + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, kTagSize, to + plaintext.size()) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 failed");
  }
}

bool ChaChaPoly::Open(const Nonce& nonce, std::string_view sealed, std::string& out) {
  // Nothing has been appended yet, so out is untouched. Exactly 16 bytes pass on as the sealed
  // form of an empty text.
  if (sealed.size() < kTagSize) return false;
  const size_t size = sealed.size() - kTagSize;
  const size_t start = out.size();
  out.resize(start + size);
  auto* to = reinterpret_cast<unsigned char*>(out.data() + start);
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(Bytes(sealed) + size, kTagSize, tag.begin());
  int n = 0;
  int last = 0;
  // The expected tag has to be set before the final step, which is the one that compares it.
  const bool ok = EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                  EVP_DecryptUpdate(open_, to, &n, Bytes(sealed), static_cast<int>(size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(open_, to + n, &last) == 1;
  // The update step has already put unauthenticated plaintext into out, so it is overwritten
  // before the string shrinks back.
  if (!ok) {
    OPENSSL_cleanse(out.data() + start, size);
    out.resize(start);
  }
  return ok;
}

// The overwrite comes first, since clear sets the size to 0. OPENSSL_cleanse is used because a
// compiler may drop a plain memset of memory that is not read again.
void Wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace stw::age
