// The textual header of an encrypted file: the version line, the recipient
// stanzas and the MAC line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::age {

// Reads up to n bytes into buf, 0 at the end.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

// Pulls bytes from a Reader through a buffer: lines for the header, then
// the payload.
class ByteSource {
 public:
  explicit ByteSource(Reader read) : read_(std::move(read)) {}

  // One line without its "\n"; an error at the end of the input or past
  // max bytes.
  Result<std::string> Line(size_t max);
  // Up to n bytes, fewer only at the end of the input; valid until the
  // next call.
  Result<std::string_view> Take(size_t n);
  // Whether the input has no byte left.
  Result<bool> AtEnd();

 private:
  Status Fill(size_t want);
  Reader read_;
  std::string buffer_;
  size_t at_ = 0;
};

struct Stanza {
  std::vector<std::string> args;  // the type first
  std::string body;               // decoded
};

struct Header {
  std::vector<Stanza> stanzas;
  std::string mac;        // 32 bytes, as the MAC line carries it
  std::string mac_input;  // the header up to and including "---"
  int64_t size = 0;       // bytes, the MAC line included
};

// The header's text up to and including "---", from which its MAC is made.
std::string HeaderText(const std::vector<Stanza>& stanzas);

// Parses a header from source, which is left at the payload's first byte.
// Errors say what is malformed.
Result<Header> ParseHeader(ByteSource& source);

}  // namespace stw::age
