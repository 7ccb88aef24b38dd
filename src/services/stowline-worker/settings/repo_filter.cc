#include "services/stowline-worker/settings/repo_filter.h"

#include <algorithm>

#include "platform/text/quote.h"

namespace stw::settings {
namespace {

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

Status CheckPattern(std::string_view pattern) {
  if (std::count(pattern.begin(), pattern.end(), '/') != 1) {
    return Fail(Errorf("pattern {} must be owner/name (one \"/\")", text::Quote(pattern)));
  }
  for (const char c : pattern) {
    if (!NameCharacter(c) && c != '*' && c != '?' && c != '/') {
      return Fail(Errorf(
          "pattern {} has {}; only letters, digits, \".\", \"-\", \"_\" and the wildcards \"*\" and \"?\" are allowed",
          text::Quote(pattern), text::Quote(std::string_view(&c, 1))));
    }
  }
  const size_t slash = pattern.find('/');
  if (slash == 0 || slash + 1 == pattern.size()) {
    return Fail(Errorf("pattern {} must be owner/name (one \"/\")", text::Quote(pattern)));
  }
  return Ok();
}

bool MatchPattern(std::string_view pattern, std::string_view name) {
  // Iterative wildcard matching that backtracks only to the last "*", which
  // never spans a "/".
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               ((pattern[p] == '?' && name[n] != '/') || Fold(pattern[p]) == Fold(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos && name[resume] != '/') {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace stw::settings
