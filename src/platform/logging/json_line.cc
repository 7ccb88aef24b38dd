#include "platform/logging/json_line.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/text/quote.h"
#include "platform/text/rfc3339.h"

namespace stw::logging {
namespace {

void AppendValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(v)) {
            fmt::format_to(std::back_inserter(out), "{}", v);
          } else {
            AppendJSONString(out, fmt::format("{}", v));
          }
        } else if constexpr (std::is_same_v<T, Value::TimePoint>) {
          AppendJSONString(out, text::FormatRFC3339(v));
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          fmt::format_to(std::back_inserter(out), "{}", v.count());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            AppendJSONString(out, v[i]);
          }
          out += ']';
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value.Get());
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u00{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const text::DecodedRune d = text::DecodeRune(s);
    if (!d.valid()) {
      out += "\\ufffd";
      s.remove_prefix(1);
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(d.rune));
      s.remove_prefix(static_cast<size_t>(d.width));
    } else {
      out.append(s.substr(0, static_cast<size_t>(d.width)));
      s.remove_prefix(static_cast<size_t>(d.width));
    }
  }
  out += '"';
}

void AppendAttr(std::string& out, const Attr& attr) {
  out += ',';
  AppendJSONString(out, attr.key);
  out += ':';
  AppendValue(out, attr.value);
}

}  // namespace stw::logging
