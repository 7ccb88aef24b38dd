/*
 * Turns a configured service address into one canonical string or an error. The text is trimmed
 * and parsed, then checked for user info, query, fragment, scheme, host and port, and finally
 * rebuilt from its parts. User info is refused before any message may show the text, so that check
 * has to stay ahead of the others that use named.
 */
#include "platform/url/service_address.h"

#include <fmt/format.h>

#include "platform/text/strings.h"
#include "platform/url/url.h"

namespace stw::url {

Result<std::string> NormalizeServiceAddress(std::string_view text, std::string_view what,
                                            bool echo) {
  const std::string_view trimmed = text::TrimSpace(text);
  auto parsed = Parse(trimmed);
  if (!parsed || !parsed->opaque.empty() || parsed->host.empty())
    return Fail(Errorf("{} is not an absolute http(s) URL", what));
  const URL& u = *parsed;
  if (u.user) return Fail(Errorf("{} must not contain a user name or password", what));
  // Shown as written; it can hold no password past the check above.
  const std::string named = echo ? fmt::format("{} {}", what, trimmed) : std::string(what);
  // Parse leaves the fragment empty for a bare trailing "#", so the text itself is searched.
  if (u.force_query || !u.raw_query.empty() || trimmed.find('#') != std::string_view::npos)
    return Fail(Errorf("{} must not have a query or fragment", named));
  const std::string host = text::ToLower(u.Hostname());
  std::string port = u.Port();
  if (u.scheme == "http") {
    if (host != "localhost" && host != "127.0.0.1" && host != "::1") {
      return Fail(Errorf(
          "{} uses plain http, which is allowed only for localhost, 127.0.0.1 and [::1]; use https",
          named));
    }
    if (port == "80") port.clear();
  } else if (u.scheme == "https") {
    if (port == "443") port.clear();
  } else {
    return Fail(Errorf("{} is not an http(s) URL", named));
  }
  if (host.empty()) return Fail(Errorf("{} has no host", what));
  if (!port.empty()) {
    int number = 0;
    // Stops growing once past 65535, so a long run of digits cannot overflow.
    for (char c : port) number = number > 65535 ? number : number * 10 + (c - '0');
    if (port.size() > 5 || number < 1 || number > 65535)
      return Fail(Errorf("{} has an invalid port", named));
  }
  std::string path = u.EscapedPath();
  while (path.ends_with("/")) path.pop_back();
  // Hostname() dropped the brackets of an IPv6 address; a colon shows they are needed again.
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}://{}{}{}", u.scheme, shown_host, port.empty() ? "" : ":" + port, path);
}

}  // namespace stw::url
