// URLs parsed the way web addresses are written: scheme, optional user
// information, host with optional port, path, query and fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::url {

struct UserInfo {
  std::string username;
  std::optional<std::string> password;
};

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // set instead of host and path for "scheme:rest" forms
  std::optional<UserInfo> user;
  std::string host;          // host or host:port, brackets kept for IPv6
  std::string path;          // decoded
  std::string raw_path;      // the path as written, when that is a valid encoding of path
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;
  std::string fragment;  // decoded

  // The host without port and brackets.
  std::string Hostname() const;
  // The port after the host, or empty.
  std::string Port() const;
  // The path as it goes on the wire.
  std::string EscapedPath() const;
  std::string String() const;
  // String() with any password replaced by "xxxxx", for messages and logs.
  std::string Redacted() const;
};

// Parses an absolute or relative URL. Errors read like
// `parse "text": invalid port ":x" after host`.
Result<URL> Parse(std::string_view text);

// The text with its password masked when it parses as a URL that has one;
// otherwise the text as it is.
std::string RedactText(std::string_view text);

// Percent-encodes s for a query value.
std::string QueryEscape(std::string_view s);
// The first value of name in a query as written ("a=1&b=x+y"), decoded;
// empty when there is none. Pairs that do not decode are skipped.
std::string FirstQueryValue(std::string_view raw_query, std::string_view name);

// Percent-encodes s to stand as one path segment.
std::string PathEscape(std::string_view s);

}  // namespace stw::url
