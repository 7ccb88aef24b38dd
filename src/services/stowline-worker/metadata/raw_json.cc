#include "services/stowline-worker/metadata/raw_json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/text/json_unicode.h"

namespace stw::metadata::rawjson {
namespace {

constexpr size_t kBad = std::string_view::npos;

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
    ++pos;
  return pos;
}

// Nesting deeper than any of GitHub's items is refused, so that hostile
// text cannot exhaust the stack.
constexpr int kMaxDepth = 256;

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the run of plain characters from pos ends: anything but a control
// character, a quote or a backslash, which most of a string is. Eight bytes
// at a time, each tested for being below 0x20, a quote or a backslash.
size_t SkipPlain(std::string_view text, size_t pos) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  for (; pos + 8 <= text.size(); pos += 8) {
    uint64_t x = 0;
    std::memcpy(&x, text.data() + pos, 8);
    const uint64_t special =
        ((x - kOnes * 0x20) & ~x) | zero_byte(x ^ (kOnes * '"')) | zero_byte(x ^ (kOnes * '\\'));
    if ((special & kHighs) != 0) break;
  }
  return pos;
}

// From the opening quote to just past the closing one.
size_t SkipString(std::string_view text, size_t pos) {
  for (++pos; pos < text.size();) {
    pos = SkipPlain(text, pos);
    if (pos >= text.size()) break;
    const char c = text[pos];
    if (c == '"') return pos + 1;
    if (c == '\\') {
      if (pos + 1 >= text.size()) return kBad;
      const char escaped = text[pos + 1];
      if (escaped == 'u') {
        if (pos + 6 > text.size() || !IsHex(text[pos + 2]) || !IsHex(text[pos + 3]) ||
            !IsHex(text[pos + 4]) || !IsHex(text[pos + 5]))
          return kBad;
        pos += 6;
      } else if (std::string_view("\"\\/bfnrt").find(escaped) != std::string_view::npos) {
        pos += 2;
      } else {
        return kBad;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) return kBad;
    // Any other byte, UTF-8 or not: GitHub's text is kept as it came.
    ++pos;
  }
  return kBad;
}

size_t SkipDigits(std::string_view text, size_t pos) {
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return pos;
}

size_t SkipNumber(std::string_view text, size_t pos) {
  if (pos < text.size() && text[pos] == '-') ++pos;
  if (pos >= text.size() || !IsDigit(text[pos])) return kBad;
  pos = text[pos] == '0' ? pos + 1 : SkipDigits(text, pos);
  if (pos < text.size() && text[pos] == '.') {
    if (pos + 1 >= text.size() || !IsDigit(text[pos + 1])) return kBad;
    pos = SkipDigits(text, pos + 1);
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (pos >= text.size() || !IsDigit(text[pos])) return kBad;
    pos = SkipDigits(text, pos);
  }
  return pos;
}

size_t SkipValue(std::string_view text, size_t pos, int depth);

// Reads the entries of a container from its opening character at pos:
// calls entry(pos) at each entry's start, which returns where the entry
// ends; returns where the container ends.
template <typename Entry>
size_t EachEntry(std::string_view text, size_t pos, char open, char close, Entry entry) {
  if (pos >= text.size() || text[pos] != open) return kBad;
  pos = SkipSpace(text, pos + 1);
  if (pos < text.size() && text[pos] == close) return pos + 1;
  for (;;) {
    pos = entry(pos);
    if (pos == kBad) return kBad;
    pos = SkipSpace(text, pos);
    if (pos >= text.size()) return kBad;
    if (text[pos] == close) return pos + 1;
    if (text[pos] != ',') return kBad;
    pos = SkipSpace(text, pos + 1);
  }
}

// A member from its name's opening quote: calls member(name, value) and
// returns where its value ends.
template <typename OnMember>
size_t SkipMember(std::string_view text, size_t pos, int depth, OnMember member) {
  if (pos >= text.size() || text[pos] != '"') return kBad;
  const size_t name_end = SkipString(text, pos);
  if (name_end == kBad) return kBad;
  size_t at = SkipSpace(text, name_end);
  if (at >= text.size() || text[at] != ':') return kBad;
  at = SkipSpace(text, at + 1);
  const size_t end = SkipValue(text, at, depth);
  if (end != kBad) member(text.substr(pos + 1, name_end - pos - 2), text.substr(at, end - at));
  return end;
}

// From a value's first character to just past its last, checking that it
// is JSON on the way.
size_t SkipValue(std::string_view text, size_t pos, int depth) {
  if (pos >= text.size()) return kBad;
  switch (text[pos]) {
    case '"':
      return SkipString(text, pos);
    case '{':
    case '[': {
      if (depth >= kMaxDepth) return kBad;
      if (text[pos] == '[') {
        return EachEntry(text, pos, '[', ']',
                         [&](size_t at) { return SkipValue(text, at, depth + 1); });
      }
      return EachEntry(text, pos, '{', '}', [&](size_t at) {
        return SkipMember(text, at, depth + 1, [](std::string_view, std::string_view) {});
      });
    }
    case 't':
      return text.substr(pos, 4) == "true" ? pos + 4 : kBad;
    case 'f':
      return text.substr(pos, 5) == "false" ? pos + 5 : kBad;
    case 'n':
      return text.substr(pos, 4) == "null" ? pos + 4 : kBad;
    default:
      return SkipNumber(text, pos);
  }
}

// The whole of text is one container whose entries entry reads.
template <typename Entry>
bool Whole(std::string_view text, char open, char close, Entry entry) {
  const size_t end = EachEntry(text, SkipSpace(text, 0), open, close, entry);
  return end != kBad && SkipSpace(text, end) == text.size();
}

}  // namespace

std::optional<std::vector<std::string_view>> Elements(std::string_view text) {
  std::vector<std::string_view> out;
  const bool ok = Whole(text, '[', ']', [&](size_t pos) {
    const size_t end = SkipValue(text, pos, 1);
    if (end != kBad) out.push_back(text.substr(pos, end - pos));
    return end;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<Member>> Members(std::string_view text) {
  std::vector<Member> out;
  const bool ok = Whole(text, '{', '}', [&](size_t pos) {
    return SkipMember(text, pos, 1, [&out](std::string_view name, std::string_view value) {
      out.emplace_back(name, value);
    });
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> String(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  const std::string_view inner = value.substr(1, value.size() - 2);
  const bool plain = std::all_of(inner.begin(), inner.end(), [](char c) {
    return c != '\\' && static_cast<unsigned char>(c) < 0x80;
  });
  if (plain) return std::string(inner);
  const auto decoded =
      nlohmann::json::parse(text::ReplaceInvalidUnicodeInJSON(value), nullptr, false);
  if (!decoded.is_string()) return std::nullopt;
  return decoded.get<std::string>();
}

bool Valid(std::string_view text) {
  const size_t start = SkipSpace(text, 0);
  const size_t end = SkipValue(text, start, 0);
  return end != kBad && SkipSpace(text, end) == text.size();
}

std::optional<int64_t> Integer(std::string_view value) {
  int64_t out = 0;
  const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (err != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

}  // namespace stw::metadata::rawjson
