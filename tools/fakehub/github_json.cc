// JSON as GitHub writes text that is not Unicode: half a surrogate pair (a
// title cut inside an emoji) as its escape, and bytes that are not UTF-8 as
// they are. The JSON library writes neither.
#include <fmt/format.h>

#include "tools/fakehub/answers.h"

namespace stw::fakehub {
namespace {

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    // A surrogate in UTF-8's form (ED A0..BF xx) stands for the escape of one.
    if (byte == 0xED && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
      const unsigned unit = 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                            (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      out += fmt::format("\\u{:04x}", unit);
      i += 2;
    } else if (byte == '"' || byte == '\\') {
      out += '\\';
      out += s[i];
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte < 0x20) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += s[i];
    }
  }
  out += '"';
}

void Append(std::string& out, const json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      AppendString(out, key);
      out += ':';
      Append(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      Append(out, value[i]);
    }
    out += ']';
  } else if (value.is_string()) {
    AppendString(out, value.get_ref<const std::string&>());
  } else {
    out += value.dump();
  }
}

}  // namespace

std::string TextAsGitHubWritesIt(const json& body) {
  std::string out;
  Append(out, body);
  return out;
}

}  // namespace stw::fakehub
