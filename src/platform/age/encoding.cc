#include "platform/age/encoding.h"

#include <array>
#include <cstdint>
#include <vector>

namespace stw::age {
namespace {

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBech32 = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

int Base64Value(char c) {
  const size_t at = kBase64.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

uint32_t Polymod(const std::vector<uint8_t>& values) {
  static constexpr std::array<uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa,
                                                         0x3d4233dd, 0x2a1462b3};
  uint32_t check = 1;
  for (const uint8_t v : values) {
    const uint32_t top = check >> 25;
    check = ((check & 0x1ffffff) << 5) ^ v;
    for (size_t i = 0; i < kGenerator.size(); ++i) {
      if (((top >> i) & 1) != 0) check ^= kGenerator[i];
    }
  }
  return check;
}

std::vector<uint8_t> HrpExpanded(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (const char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (const char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string Base64RawEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  uint32_t bits = 0;
  int count = 0;
  for (const char c : data) {
    bits = (bits << 8) | static_cast<uint8_t>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kBase64[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(kBase64[(bits << (6 - count)) & 63]);
  return out;
}

std::optional<std::string> Base64RawDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // Canonical: the bits left over after the last whole byte are zero.
  if ((bits & ((1U << count) - 1)) != 0) return std::nullopt;
  return out;
}

std::string Bech32Encode(std::string_view hrp, std::string_view data, bool upper) {
  std::vector<uint8_t> values;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : data) {
    bits = (bits << 8) | static_cast<uint8_t>(c);
    count += 8;
    while (count >= 5) {
      count -= 5;
      values.push_back((bits >> count) & 31);
    }
  }
  if (count > 0) values.push_back((bits << (5 - count)) & 31);
  std::string lower_hrp;
  for (const char c : hrp) lower_hrp.push_back(Lower(c));
  std::vector<uint8_t> checked = HrpExpanded(lower_hrp);
  checked.insert(checked.end(), values.begin(), values.end());
  checked.insert(checked.end(), 6, 0);
  const uint32_t mod = Polymod(checked) ^ 1;
  for (int i = 0; i < 6; ++i) values.push_back((mod >> (5 * (5 - i))) & 31);
  std::string out = lower_hrp + "1";
  for (const uint8_t v : values) out.push_back(kBech32[v]);
  if (upper) {
    for (char& c : out) c = Upper(c);
  }
  return out;
}

std::optional<Bech32> Bech32Decode(std::string_view text) {
  bool has_lower = false;
  bool has_upper = false;
  for (const char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    has_lower |= c >= 'a' && c <= 'z';
    has_upper |= c >= 'A' && c <= 'Z';
  }
  if (has_lower && has_upper) return std::nullopt;
  const size_t separator = text.rfind('1');
  if (separator == std::string_view::npos || separator == 0 || separator + 7 > text.size()) {
    return std::nullopt;
  }
  Bech32 out;
  for (const char c : text.substr(0, separator)) out.hrp.push_back(Lower(c));
  std::vector<uint8_t> values;
  for (const char c : text.substr(separator + 1)) {
    const size_t v = kBech32.find(Lower(c));
    if (v == std::string_view::npos) return std::nullopt;
    values.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> checked = HrpExpanded(out.hrp);
  checked.insert(checked.end(), values.begin(), values.end());
  if (Polymod(checked) != 1) return std::nullopt;
  values.resize(values.size() - 6);
  uint32_t bits = 0;
  int count = 0;
  for (const uint8_t v : values) {
    bits = (bits << 5) | v;
    count += 5;
    if (count >= 8) {
      count -= 8;
      out.data.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // Padding is less than a byte and all zero.
  if (count >= 5 || (bits & ((1U << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace stw::age
