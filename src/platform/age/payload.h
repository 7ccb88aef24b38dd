// What encrypting and decrypting share: the file key's derived keys and the
// payload's chunks.
#pragma once

#include <string>
#include <string_view>

#include "platform/age/primitives.h"

namespace stw::age {

inline constexpr size_t kFileKeySize = 16;
inline constexpr size_t kPayloadNonceSize = 16;
inline constexpr size_t kChunkSize = size_t{64} * 1024;
inline constexpr size_t kSealedChunkSize = kChunkSize + kTagSize;
inline constexpr std::string_view kX25519Type = "X25519";

// The key of the header's MAC.
std::string MacKey(std::string_view file_key);

// Seals or opens the payload's chunks in order: the nonce counts them and
// marks the last.
class ChunkCipher {
 public:
  ChunkCipher(std::string_view file_key, std::string_view payload_nonce);
  void Seal(std::string_view chunk, bool last, std::string& out);
  bool Open(std::string_view sealed, bool last, std::string& out);

 private:
  ChaChaPoly::Nonce Next(bool last);
  ChaChaPoly cipher_;
  uint64_t counter_ = 0;
};

}  // namespace stw::age
