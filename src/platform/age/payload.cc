/*
 * Derives the MAC key and the payload key from the file key and numbers the chunks with a running
 * counter, so opening must follow the order of sealing.
 */
#include "platform/age/payload.h"

namespace stw::age {
namespace {

std::string PayloadKey(std::string_view file_key, std::string_view payload_nonce) {
  return Hkdf(file_key, payload_nonce, "payload");
}

}  // namespace

std::string MacKey(std::string_view file_key) { return Hkdf(file_key, "", "header"); }

ChunkCipher::ChunkCipher(std::string_view file_key, std::string_view payload_nonce)
    : cipher_(Secret(PayloadKey(file_key, payload_nonce)).bytes()) {}

ChaChaPoly::Nonce ChunkCipher::Next(bool last) {
  // An 11-byte big-endian counter, then 1 for the last chunk.
  ChaChaPoly::Nonce nonce{};
  uint64_t counter = counter_++;
  // Fills from byte 10 leftwards: counter 258 (0x102) puts 2 in byte 10 and 1 in byte 9.
  for (size_t i = 10; counter != 0; --i) {
    nonce[i] = static_cast<uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  nonce[11] = last ? 1 : 0;
  return nonce;
}

void ChunkCipher::Seal(std::string_view chunk, bool last, std::string& out) {
  cipher_.Seal(Next(last), chunk, out);
}

bool ChunkCipher::Open(std::string_view sealed, bool last, std::string& out) {
  return cipher_.Open(Next(last), sealed, out);
}

}  // namespace stw::age
