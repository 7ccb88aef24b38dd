/*
 * Looks up response headers by name, ignoring letter case, and turns a Retry-After value into
 * seconds.
 */
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpclient/httpclient.h"
#include "platform/text/strings.h"

namespace stw::http {

std::optional<std::chrono::seconds> RetryAfter(const std::vector<Header>& headers) {
  const auto seconds = text::ParseDecimal(text::TrimSpace(HeaderValue(headers, "Retry-After")));
  // "120" gives 120 seconds and "0" gives zero, while "-5" gives nullopt.
  if (!seconds || *seconds < 0) return std::nullopt;
  return std::chrono::seconds(*seconds);
}

std::string HeaderValue(const std::vector<Header>& headers, std::string_view name) {
  const std::string wanted = text::ToLower(name);
  for (const auto& h : headers) {
    if (text::ToLower(h.name) == wanted) return h.value;
  }
  // Callers cannot tell a missing header from one with an empty value.
  return "";
}

}  // namespace stw::http
