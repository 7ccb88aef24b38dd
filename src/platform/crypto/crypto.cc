/*
 * Wraps OpenSSL's digest, HMAC, Base64 and random functions in calls that take string views and
 * return strings of raw bytes or text. The incremental SHA-256 object carries both the one-shot
 * and the file digest: each feeds a fresh object and finishes it once. MD5 and HMAC are single
 * OpenSSL calls. An algorithm that OpenSSL cannot supply raises an exception, as does RandomHex
 * when the random source fails, while DigestFile and RandomBytes return their failures in a
 * Result.
 */
#include "platform/crypto/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/files/fd.h"

namespace stw::crypto {
namespace {

// Writes the high four bits of each byte first, so 0xAF becomes "af"; n of zero gives an empty
// string.
std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

}  // namespace

// Keeps OpenSSL types out of the header. EVP_MD_CTX_free accepts null, so State can be destroyed
// even when the allocation failed and the constructor threw.
struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string Sha256::Digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &len);
  return {reinterpret_cast<const char*>(digest), len};
}

std::string Sha256::HexDigest() { return HexEncode(Digest()); }

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

Result<FileDigest> DigestFile(const Context& ctx, const std::string& path) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd fd, files::Open(path, O_RDONLY));
  // Only a read-ahead hint: a refusal costs speed and cannot change the digest, so the result is
  // ignored.
  posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 h;
  FileDigest out;
  constexpr size_t kBuffer = 1 << 20;
  const auto buf =
      std::make_unique_for_overwrite<char[]>(kBuffer);  // uninitialised: filled by each read
  for (;;) {
    // Checked before each read, so a cancelled context stops the work after at most one more
    // buffer of 1 MiB.
    if (Error err = ctx.Err()) return Fail(err);
    STW_ASSIGN_OR_RETURN(const size_t n, files::ReadSome(fd.get(), buf.get(), kBuffer, path));
    if (n == 0) break;
    h.Update(std::string_view(buf.get(), n));
    out.size += static_cast<int64_t>(n);
  }
  out.sha256 = h.HexDigest();
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 is not available");
  }
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string HexEncode(std::string_view bytes) {
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is not available");
  }
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Base64Encode(std::string_view data) {
  // Each started group of three bytes gives four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL that n does not count; it falls on the string's own
  // terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64URLEncode(std::string_view data) {
  std::string out = Base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  // The sizes must match before CRYPTO_memcmp runs, because it reads a.size() bytes from both
  // texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Fail(Errorf("the secure random source failed"));
  }
  return bytes;
}

std::string RandomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  return Hex(bytes.data(), n);
}

}  // namespace stw::crypto
