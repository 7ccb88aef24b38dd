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

std::vector<uint8_t> Bytes(std::string_view data) { return {data.begin(), data.end()}; }

// Values of from bits each regrouped into values of to bits, the most
// significant first. With pad, the last value is filled up with zero bits;
// without, what is left over must be fewer bits than a value of from and
// all zero, else there is no result (a canonical encoding has none over).
std::optional<std::vector<uint8_t>> Regroup(const std::vector<uint8_t>& values, int from, int to,
                                            bool pad) {
  std::vector<uint8_t> out;
  out.reserve(values.size() * static_cast<size_t>(from) / static_cast<size_t>(to) + 1);
  const uint32_t mask = (1U << to) - 1;
  uint32_t bits = 0;
  int count = 0;
  for (const uint8_t v : values) {
    bits = (bits << from) | v;
    count += from;
    while (count >= to) {
      count -= to;
      out.push_back(static_cast<uint8_t>((bits >> count) & mask));
    }
  }
  if (pad) {
    if (count > 0) out.push_back(static_cast<uint8_t>((bits << (to - count)) & mask));
  } else if (count >= from || ((bits << (to - count)) & mask) != 0) {
    return std::nullopt;
  }
  return out;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string Base64RawEncode(std::string_view data) {
  const std::vector<uint8_t> values = *Regroup(Bytes(data), 8, 6, true);
  std::string out;
  out.reserve(values.size());
  for (const uint8_t v : values) out.push_back(kBase64[v]);
  return out;
}

std::optional<std::string> Base64RawDecode(std::string_view text) {
  std::vector<uint8_t> values;
  values.reserve(text.size());
  for (const char c : text) {
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    values.push_back(static_cast<uint8_t>(v));
  }
  const auto bytes = Regroup(values, 6, 8, false);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string Bech32Encode(std::string_view hrp, std::string_view data, bool upper) {
  std::vector<uint8_t> values = *Regroup(Bytes(data), 8, 5, true);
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
  const auto bytes = Regroup(values, 5, 8, false);
  if (!bytes) return std::nullopt;
  out.data.assign(bytes->begin(), bytes->end());
  return out;
}

}  // namespace stw::age
