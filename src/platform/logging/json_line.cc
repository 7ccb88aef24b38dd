/*
 * Turns one log attribute into JSON text at the end of a growing line. AppendAttr writes the
 * comma, key and colon, then AppendValue picks the form by the type the value holds. Because the
 * comma comes first, the line must already contain a member.
 */
#include "platform/logging/json_line.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/text/json_string.h"
#include "platform/text/quote.h"
#include "platform/text/rfc3339.h"

namespace stw::logging {
namespace {

void AppendValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          text::AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no literal for infinity or NaN, so these become strings such as "inf" to keep
          // the line parseable.
          if (std::isfinite(v)) {
            fmt::format_to(std::back_inserter(out), "{}", v);
          } else {
            text::AppendJSONString(out, fmt::format("{}", v));
          }
        } else if constexpr (std::is_same_v<T, Value::TimePoint>) {
          text::AppendJSONString(out, text::FormatRFC3339(v));
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          // A bare nanosecond count: 1.5 s is written as 1500000000.
          fmt::format_to(std::back_inserter(out), "{}", v.count());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            text::AppendJSONString(out, v[i]);
          }
          out += ']';
        } else {
          // Written without quotes, so the formatted text of any type that lands here must be
          // valid JSON by itself.
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value.Get());
}

}  // namespace

void AppendAttr(std::string& out, const Attr& attr) {
  out += ',';
  text::AppendJSONString(out, attr.key);
  out += ':';
  AppendValue(out, attr.value);
}

}  // namespace stw::logging
