/*
 * Replaces markup characters in a single pass, with only the two quote references differing
 * between HTML and XML. Added references are not rescanned, but escaping a text twice turns "&lt;"
 * into "&amp;lt;"; other bytes, UTF-8 included, pass unchanged.
 */
#include "platform/text/html.h"

namespace stw::text {
namespace {

std::string Escape(std::string_view s, std::string_view quot, std::string_view apos) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quot;
        break;
      case '\'':
        out += apos;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeHTML(std::string_view s) { return Escape(s, "&#34;", "&#39;"); }

std::string EscapeXML(std::string_view s) { return Escape(s, "&quot;", "&apos;"); }

}  // namespace stw::text
