// Digests, Base64 and secure randomness.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace stw::crypto {

// A SHA-256 computed over data fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The 32 raw bytes; the object is spent afterwards.
  std::string Digest();
  // The same as 64 lower-case hexadecimal digits.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string Sha256Hex(std::string_view data);

struct FileDigest {
  std::string sha256;  // 64 lower-case hexadecimal digits
  int64_t size = 0;
};

// Reads the file once, computing its SHA-256 and counting its bytes; stops
// with the context's error when it ends.
Result<FileDigest> DigestFile(const Context& ctx, const std::string& path);

// HMAC-SHA256 of data under key, as 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// Hexadecimal (lower case) of raw bytes.
std::string HexEncode(std::string_view bytes);

// The MD5 of data as 16 raw bytes (for transfer checks, not for security).
std::string Md5(std::string_view data);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);
// The URL-safe alphabet ("-" and "_"), without padding.
std::string Base64URLEncode(std::string_view data);

// n bytes from the system's secure random source, as lower-case hexadecimal.
std::string RandomHex(size_t n);
// Whether a and b are equal, in a time that tells nothing of where they
// differ (for secrets such as a state value); texts of different lengths
// differ.
bool EqualConstantTime(std::string_view a, std::string_view b);

// n bytes from the secure random source, or its failure.
Result<std::string> RandomBytes(size_t n);

}  // namespace stw::crypto
