/*
 * Splits a URL into scheme, user info, host, path, query and fragment, and writes it back. Parse
 * cuts off the fragment, ParseWithoutFragment takes the scheme and query, and ParseAuthority and
 * SetPath decode the rest. Escape and Unescape are shared by these steps, with an Encoding that
 * says which part of the URL is meant. The path is held decoded, with its original spelling beside
 * it when the two would not round-trip. The remaining functions mask passwords in URLs or free
 * text and handle single query values and path segments.
 */
#include "platform/url/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/text/quote.h"

namespace stw::url {
namespace {

enum class Encoding { kPath, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsUnreserved(char c) {
  // The cast matters: a negative char passed to isalnum is undefined behaviour.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

// Whether c is one of the characters in set.
bool In(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Decides by part of the URL: "?" is escaped in a path, where it would begin the query, but not in
// a fragment, and "/" is escaped in user info but kept in a path.
bool ShouldEscape(char c, Encoding mode) {
  if (IsUnreserved(c)) return false;
  if (mode == Encoding::kHost) return !In(c, "!$&'()*+,;=:[]<>\"");
  if (In(c, "$&+,/:;=?@")) {
    switch (mode) {
      case Encoding::kPath:
        return c == '?';
      case Encoding::kUserPassword:
        return In(c, "@/?:");
      case Encoding::kFragment:
        return false;
      case Encoding::kQueryComponent:
      case Encoding::kHost:
        return true;
    }
  }
  return !(mode == Encoding::kFragment && In(c, "!()*"));
}

std::string Escape(std::string_view s, Encoding mode) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes and fails on an incomplete or non-hex one. The mode matters only for a
// host, where an ASCII character that should have been escaped is an error; bytes from 0x80 up
// pass. A "+" stays a "+", so query callers must turn it into a blank themselves.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail(Errorf("invalid URL escape {}", text::Quote(bad)));
      }
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". The index then skips the two digits.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
      continue;
    }
    if (mode == Encoding::kHost && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(c, Encoding::kHost)) {
      return Fail(Errorf("invalid character {} in host name", text::Quote(std::string(1, c))));
    }
    out += c;
  }
  return out;
}

// Whether s is a valid escaped form (only characters that may stand as they
// are, and percent escapes).
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (char c : s) {
    // Brackets are let through although Escape would encode them, so a path written "/a[1]" keeps
    // its spelling.
    if (!In(c, "!$&'()*+,;=:@[]%") && ShouldEscape(c, mode)) return false;
  }
  return true;
}

// Accepts nothing at all, or ":" followed by digits, of which there may be none. The number's
// range is not looked at.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with("[")) {
    // Colons inside the brackets belong to the IPv6 address, so only what follows the last "]" is
    // examined as a port.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Errorf("missing ']' in host"));
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return Fail(Errorf("invalid port {} after host", text::Quote(port)));
    }
    return Unescape(host, Encoding::kHost);
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return Fail(Errorf("invalid port {} after host", text::Quote(port)));
    }
  }
  return Unescape(host, Encoding::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && !In(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

Status ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" ends the user info, so one left unescaped in a password stays there: "u:a@b@h"
  // has the host "h".
  const size_t at = authority.rfind('@');
  STW_ASSIGN_OR_RETURN(
      u.host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return Ok();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail(Errorf("net/url: invalid userinfo"));
  UserInfo info;
  // The first colon separates the two, and later ones belong to the password. Without a colon the
  // password stays unset, which String() tells apart from an empty one: "u@h" against "u:@h".
  const size_t colon = userinfo.find(':');
  STW_ASSIGN_OR_RETURN(info.username, Unescape(userinfo.substr(0, colon), Encoding::kUserPassword));
  if (colon != std::string_view::npos) {
    STW_ASSIGN_OR_RETURN(info.password,
                         Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword));
  }
  u.user = std::move(info);
  return Ok();
}

Status SetPath(std::string_view escaped, URL& u) {
  STW_ASSIGN_OR_RETURN(u.path, Unescape(escaped, Encoding::kPath));
  // raw_path is kept only where escaping the decoded path would not give the same text. For
  // "/a%2Fb" the path is "/a/b", which escapes to "/a/b", so the original is stored; for "/a%20b"
  // it is left empty.
  u.raw_path = Escape(u.path, Encoding::kPath) == escaped ? "" : std::string(escaped);
  return Ok();
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so the text is then read as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Errorf("missing protocol scheme"));
      u.scheme = rest.substr(0, i);
      for (auto& ch : u.scheme)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      // A scheme not followed by "/" as in "mailto:a@b" leaves the remainder undivided, with host
      // and path empty.
      u.opaque = rest;
      return u;
    }
    const size_t colon = rest.find(':');
    // Without this, "1a:b/c" would pass as a path although its start looks like a scheme. With no
    // "/" at all find gives npos, and any colon counts as being in the first segment.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Fail(Errorf("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    STW_TRY(ParseAuthority(authority, u));
  }
  STW_TRY(SetPath(rest, u));
  return u;
}

}  // namespace

Result<URL> Parse(std::string_view text) {
  auto fail = [&](const Error& cause) {
    return Fail(Errorf("parse {}: {}", text::Quote(text), cause.Message()));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(Errorf("net/url: invalid control character in URL"));
    }
  }
  // The fragment is cut off first, so that a "?" inside it is not taken for the start of a query.
  const size_t hash = text.find('#');
  auto u = ParseWithoutFragment(text.substr(0, hash));
  if (!u) return fail(u.error());
  if (hash != std::string_view::npos) {
    auto fragment = Unescape(text.substr(hash + 1), Encoding::kFragment);
    if (!fragment) return fail(fragment.error());
    u->fragment = std::move(*fragment);
  }
  return u;
}

namespace {

// Splits host:port; a trailing ":digits" is the port, and brackets around an
// IPv6 host are dropped.
std::pair<std::string, std::string> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port, port;
  // For "[::1]" the last colon is followed by "1]", which is no port, so the address stays whole;
  // "[::1]:80" splits into "::1" and "80".
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

}  // namespace

std::string URL::Hostname() const { return SplitHostPort(host).first; }

std::string URL::Port() const { return SplitHostPort(host).second; }

// Prefers the original spelling, but only while it still decodes to path. If path has been changed
// since parsing, the stale raw_path is ignored and the new path is escaped.
std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto decoded = Unescape(raw_path, Encoding::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  return Escape(path, Encoding::kPath);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += Escape(user->username, Encoding::kUserPassword);
        if (user->password) out += ":" + Escape(*user->password, Encoding::kUserPassword);
        out += "@";
      }
      out += host;
    }
    const std::string p = EscapedPath();
    // Keeps a path without a leading slash from running into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Encoding::kFragment);
  return out;
}

std::string URL::Redacted() const {
  if (!user || !user->password) return String();
  // The mask goes into a copy, and this URL keeps its password.
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

std::string RedactText(std::string_view text) {
  // Textual, so that an address that does not parse (a bad port, a missing
  // scheme) is masked all the same: in every "user:password@" the password
  // goes. The user name runs back from the "@" to a "/", a blank or an
  // earlier "@".
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    size_t start = at;
    while (start > copied && text[start - 1] != '/' && text[start - 1] != '@' &&
           !std::isspace(static_cast<unsigned char>(text[start - 1]))) {
      --start;
    }
    const size_t colon = text.find(':', start);
    // No colon before the "@" means there is no password here, as in a mail address; npos is also
    // caught, being larger than any index.
    if (colon >= at) continue;
    // An unescaped "@" in the password: the host starts after the last one.
    for (size_t i = at + 1;
         i < text.size() && text[i] != '/' && !std::isspace(static_cast<unsigned char>(text[i]));
         ++i) {
      // Moving at also moves the outer search on, so the same "@" is not handled twice.
      if (text[i] == '@') at = i;
    }
    out.append(text.substr(copied, colon + 1 - copied));
    out += "xxxxx";
    copied = at;
  }
  out.append(text.substr(copied));
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }

// Gives the first value for name that decodes. Pairs with a broken escape in the name or value are
// skipped, and a later pair of that name can still answer. A missing name and an empty value both
// give "".
std::string FirstQueryValue(std::string_view raw_query, std::string_view name) {
  const auto decode = [](std::string_view part) -> std::optional<std::string> {
    std::string spaced(part);
    // Must come before decoding, or an escaped plus would become a blank too: "a+b%2Bc" means "a
    // b+c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    auto decoded = Unescape(spaced, Encoding::kQueryComponent);
    if (!decoded) return std::nullopt;
    return *decoded;
  };
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? "" : raw_query.substr(amp + 1);
    const size_t eq = pair.find('=');
    const auto key = decode(pair.substr(0, eq));
    if (!key || *key != name) continue;
    const auto value = decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (value) return *value;
  }
  return "";
}

// Escapes one path segment: "/" is encoded as well, so "a/b c" becomes "a%2Fb%20c" and cannot add
// a level to the path.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool keep =
        IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    out += keep ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

}  // namespace stw::url
