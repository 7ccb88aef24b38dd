/*
 * Encrypts a stream under a random file key and reverses that. The file key is wrapped once for
 * each recipient in a header stanza, and a MAC keyed from it covers the header; a random nonce and
 * the sealed chunks follow. The encryptor holds a full chunk back until more data or Finish
 * settles whether it is the last, so Finish must follow the final Write. Decryption takes the
 * header, file key, MAC, nonce and chunks in that order. Inspection needs no key and judges the
 * payload by its length.
 */
#include "platform/age/stream.h"

#include <algorithm>

#include "platform/age/encoding.h"
#include "platform/crypto/crypto.h"

namespace stw::age {
namespace {

constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";

// The salt is the share followed by the recipient's key, 32 + 32 = 64 bytes. Wrapping and
// unwrapping both come through here and so agree on that order.
std::string WrapKey(std::string_view shared, std::string_view share, std::string_view recipient) {
  return Hkdf(shared, std::string(share) + std::string(recipient), kX25519Info);
}

Result<Stanza> WrapFor(const Recipient& recipient, std::string_view file_key) {
  STW_ASSIGN_OR_RETURN(std::string ephemeral, crypto::RandomBytes(kX25519Size));
  const Secret ephemeral_secret(std::move(ephemeral));
  STW_ASSIGN_OR_RETURN(const std::string share, X25519Public(ephemeral_secret.bytes()));
  STW_ASSIGN_OR_RETURN(std::string shared, X25519Shared(ephemeral_secret.bytes(), recipient.Key()));
  const Secret shared_secret(std::move(shared));
  ChaChaPoly wrap(Secret(WrapKey(shared_secret.bytes(), share, recipient.Key())).bytes());
  Stanza stanza{{std::string(kX25519Type), Base64RawEncode(share)}, {}};
  // The fixed nonce is never repeated under one key: the wrapping key comes from a fresh ephemeral
  // secret and seals only this message.
  wrap.Seal({}, file_key, stanza.body);
  return stanza;
}

// The stanza must have at least one argument, as front on an empty vector is undefined.
bool IsX25519(const Stanza& stanza) { return stanza.args.front() == kX25519Type; }

// The ephemeral share of an X25519 stanza, checked as every reader must.
Result<std::string> ShareOf(const Stanza& stanza) {
  const auto share =
      stanza.args.size() == 2 ? Base64RawDecode(stanza.args[1]) : std::optional<std::string>();
  // A sound stanza has the type and one argument that decodes to 32 bytes, and a body of 16 + 16 =
  // 32 bytes, the file key and its tag.
  if (!share || share->size() != kX25519Size || stanza.body.size() != kFileKeySize + kTagSize) {
    return Fail(Errorf("the header holds a malformed X25519 stanza"));
  }
  return *share;
}

// The file key, from the first stanza one of identities opens.
Result<std::string> Unwrap(const Header& header, const std::vector<Identity>& identities) {
  for (const Stanza& stanza : header.stanzas) {
    if (!IsX25519(stanza)) continue;  // other kinds of recipient are not ours to open
    // A malformed X25519 stanza fails the whole file, even if a later one could be opened.
    STW_ASSIGN_OR_RETURN(const std::string share, ShareOf(stanza));
    for (const Identity& identity : identities) {
      STW_ASSIGN_OR_RETURN(std::string shared, X25519Shared(identity.Secret(), share));
      const Secret shared_secret(std::move(shared));
      ChaChaPoly wrap(
          Secret(WrapKey(shared_secret.bytes(), share, identity.PublicKey().Key())).bytes());
      std::string file_key;
      // False is no error here: the next identity is tried, then the next stanza.
      if (wrap.Open({}, stanza.body, file_key)) return file_key;
    }
  }
  return Fail(Errorf("no identity given opens it: it was encrypted to other keys"));
}

// Tests whether a length can be a nonce plus sealed chunks of 65552 bytes, the last possibly
// shorter. A payload of 32 is an empty file and 65568 is one full chunk. 65584 leaves a remainder
// of 16, a tag with no data after a full chunk, and is refused; 65585 passes.
bool WholeChunks(int64_t payload) {
  const auto sealed = static_cast<int64_t>(kSealedChunkSize);
  const int64_t chunks = payload - static_cast<int64_t>(kPayloadNonceSize);
  if (chunks == static_cast<int64_t>(kTagSize)) return true;  // the empty file
  const int64_t last = chunks % sealed;
  return chunks > static_cast<int64_t>(kTagSize) &&
         (last == 0 || last > static_cast<int64_t>(kTagSize));
}

}  // namespace

Result<std::unique_ptr<Encryptor>> Encryptor::Start(const std::vector<Recipient>& recipients,
                                                    Writer out) {
  if (recipients.empty()) return Fail(Errorf("no recipient to encrypt to"));
  STW_ASSIGN_OR_RETURN(std::string key, crypto::RandomBytes(kFileKeySize));
  const Secret file_key(std::move(key));
  std::vector<Stanza> stanzas;
  for (const Recipient& recipient : recipients) {
    STW_ASSIGN_OR_RETURN(Stanza stanza, WrapFor(recipient, file_key.bytes()));
    stanzas.push_back(std::move(stanza));
  }
  std::string header = HeaderText(stanzas);
  // The right side is computed before anything is appended, so the MAC covers the text only up to
  // "---".
  header += " " +
            Base64RawEncode(crypto::HmacSha256(Secret(MacKey(file_key.bytes())).bytes(), header)) +
            "\n";
  STW_ASSIGN_OR_RETURN(const std::string nonce, crypto::RandomBytes(kPayloadNonceSize));
  STW_TRY(out(header + nonce));
  std::unique_ptr<Encryptor> self(new Encryptor(std::move(out), file_key.bytes(), nonce));
  self->pending_.reserve(kChunkSize);
  self->sealed_.reserve(kSealedChunkSize);
  return self;
}

Status Encryptor::Write(std::string_view plaintext) {
  while (!plaintext.empty()) {
    // A full chunk is sealed only when more follows: the last one is marked.
    if (pending_.size() == kChunkSize) STW_TRY(Emit(false));
    // At least 1, since a full buffer was emptied just above. 65536 bytes and Finish give a single
    // last chunk; 65537 give a full chunk and a last one of 1 byte.
    const size_t take = std::min(kChunkSize - pending_.size(), plaintext.size());
    pending_.append(plaintext.substr(0, take));
    plaintext.remove_prefix(take);
  }
  return Ok();
}

// With nothing written, this seals an empty chunk, which is a bare 16-byte tag.
Status Encryptor::Finish() { return Emit(true); }

Status Encryptor::Emit(bool last) {
  sealed_.clear();
  cipher_.Seal(pending_, last, sealed_);
  pending_.clear();
  return out_(sealed_);
}

Status Decrypt(const Context& ctx, const std::vector<Identity>& identities, Reader in,
               const Writer& out) {
  ByteSource source(std::move(in));
  STW_ASSIGN_OR_RETURN(const Header header, ParseHeader(source));
  STW_ASSIGN_OR_RETURN(std::string key, Unwrap(header, identities));
  const Secret file_key(std::move(key));
  // The MAC key comes from the file key, so the header can be checked only once a stanza has been
  // opened.
  const std::string mac =
      crypto::HmacSha256(Secret(MacKey(file_key.bytes())).bytes(), header.mac_input);
  if (!crypto::EqualConstantTime(mac, header.mac)) {
    return Fail(Errorf("the header's MAC does not match: the header was altered"));
  }
  STW_ASSIGN_OR_RETURN(const std::string_view nonce_bytes, source.Take(kPayloadNonceSize));
  if (nonce_bytes.size() != kPayloadNonceSize) return Fail(Errorf("the file is cut short"));
  ChunkCipher cipher(file_key.bytes(), std::string(nonce_bytes));
  std::string sealed;
  std::string plain;
  plain.reserve(kChunkSize);
  for (uint64_t index = 0;; ++index) {
    if (Error err = ctx.Err()) return Fail(err);
    STW_ASSIGN_OR_RETURN(const std::string_view piece, source.Take(kSealedChunkSize));
    // Copied because piece is valid only until the next call on source, and AtEnd is such a call.
    sealed.assign(piece);
    STW_ASSIGN_OR_RETURN(const bool last, source.AtEnd());
    // Only the first chunk of an empty file may be empty.
    if (sealed.size() < kTagSize || (sealed.size() == kTagSize && index > 0)) {
      return Fail(Errorf("the file is cut short"));
    }
    plain.clear();
    // last is part of the nonce, so a file cut exactly between two chunks fails here: the chunk
    // now at the end was sealed as not the last.
    if (!cipher.Open(sealed, last, plain)) {
      return Fail(last ? Errorf("the file is cut short or its last chunk was altered")
                       : Errorf("chunk {} was altered", index));
    }
    STW_TRY(out(plain));
    if (last) return Ok();
  }
}

Result<Summary> Inspect(const Context& ctx, Reader in) {
  int64_t header_bytes = 0;
  ByteSource source([&](char* buf, size_t n) -> Result<size_t> {
    STW_ASSIGN_OR_RETURN(const size_t got, in(buf, n));
    // Counts what source pulls in, including bytes buffered ahead of the parser, so the total is
    // meaningful only once the input is used up.
    header_bytes += static_cast<int64_t>(got);
    return got;
  });
  STW_ASSIGN_OR_RETURN(const Header header, ParseHeader(source));
  Summary summary;
  for (const Stanza& stanza : header.stanzas) {
    if (!IsX25519(stanza)) continue;
    STW_TRY(ShareOf(stanza));
    ++summary.x25519_recipients;
  }
  if (summary.x25519_recipients == 0) return Fail(Errorf("the header names no X25519 recipient"));
  summary.header_size = header.size;
  // Reads to the end just to drive the counter; the pieces are dropped.
  for (;;) {
    if (Error err = ctx.Err()) return Fail(err);
    STW_ASSIGN_OR_RETURN(const std::string_view piece, source.Take(kSealedChunkSize));
    if (piece.empty()) break;
  }
  // A 232-byte stream with a 200-byte header leaves 32, the nonce and tag of an empty file.
  summary.payload_size = header_bytes - summary.header_size;
  if (!WholeChunks(summary.payload_size)) {
    return Fail(
        Errorf("the payload ({} bytes) is not a whole number of chunks: the file was cut "
               "short or grown",
               summary.payload_size));
  }
  return summary;
}

}  // namespace stw::age
