// Encrypting to recipients and decrypting with identities, a chunk at a
// time: nothing holds more than a chunk of the file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/age/header.h"
#include "platform/age/keys.h"
#include "platform/age/payload.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace stw::age {

// Takes the next piece of a stream.
using Writer = std::function<Status(std::string_view)>;

// Encrypts one stream to its recipients: the header is written when it
// starts, each chunk once the next byte shows it is not the last.
class Encryptor {
 public:
  static Result<std::unique_ptr<Encryptor>> Start(const std::vector<Recipient>& recipients,
                                                  Writer out);
  Status Write(std::string_view plaintext);
  // Writes the last chunk: a stream not finished is not a valid file.
  Status Finish();

 private:
  Encryptor(Writer out, std::string_view file_key, std::string_view payload_nonce)
      : out_(std::move(out)), cipher_(file_key, payload_nonce) {}
  Status Emit(bool last);
  Writer out_;
  ChunkCipher cipher_;
  std::string pending_;
  std::string sealed_;
};

// Reads an encrypted stream, opens its file key with the first identity a
// stanza is addressed to, checks the header's MAC and writes the plaintext
// chunk by chunk. A chunk is written only once it is authenticated, but a
// stream that fails part-way has written the chunks before: the caller
// discards what it wrote.
Status Decrypt(const Context& ctx, const std::vector<Identity>& identities, Reader in,
               const Writer& out);

// What can be checked of an encrypted stream without its key.
struct Summary {
  size_t x25519_recipients = 0;  // X25519 stanzas, each well formed
  int64_t header_size = 0;
  int64_t payload_size = 0;  // everything after the header
};
// Parses the header and counts the payload, failing when the header is
// malformed, holds no X25519 stanza, or the payload cannot be a whole
// sequence of chunks (cut short or grown).
Result<Summary> Inspect(const Context& ctx, Reader in);

}  // namespace stw::age
