// The two text encodings of the encrypted file format: unpadded Base64 for
// the header and Bech32 for keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stw::age {

// Standard Base64 without "=" padding.
std::string Base64RawEncode(std::string_view data);
// The bytes of canonical unpadded Base64; nothing for anything else
// (padding, other characters, unused bits that are not zero).
std::optional<std::string> Base64RawDecode(std::string_view text);

// Bech32 of data under the human-readable part hrp, in lower case (upper
// case when upper is set). No length limit on the data.
std::string Bech32Encode(std::string_view hrp, std::string_view data, bool upper = false);

struct Bech32 {
  std::string hrp;  // in lower case
  std::string data;
};
// The human-readable part and data of a Bech32 text, all in one case and
// with a valid checksum; nothing otherwise.
std::optional<Bech32> Bech32Decode(std::string_view text);

}  // namespace stw::age
