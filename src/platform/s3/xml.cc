#include "platform/s3/xml.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include "platform/text/quote.h"

namespace stw::s3 {
namespace {

std::string Unescape(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities = {
      {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
    if (semi == std::string_view::npos) {
      out += s[i];
      continue;
    }
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    bool decoded = false;
    for (const auto& [entity, c] : kEntities) {
      if (name == entity) {
        out += c;
        decoded = true;
      }
    }
    if (!decoded && name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      const unsigned long code = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (!digits.empty() && *end == '\0' && code <= 0x10FFFF) {
        text::AppendRune(out, static_cast<char32_t>(code));
        decoded = true;
      }
    }
    if (!decoded) {
      out += s[i];
      continue;
    }
    i = semi;
  }
  return out;
}

}  // namespace

namespace {

// The text of the first element name at or after from, and where it ends.
std::optional<std::pair<std::string, size_t>> NextElement(std::string_view document,
                                                          std::string_view name, size_t from) {
  const std::string open = "<" + std::string(name);
  for (size_t at = document.find(open, from); at != std::string_view::npos;
       at = document.find(open, at + 1)) {
    const size_t after = at + open.size();
    if (after >= document.size()) break;
    // <Name>, <Name/> or <Name attr="...">, not <NameOther>.
    if (document[after] != '>' && document[after] != '/' && document[after] != ' ') continue;
    const size_t start = document.find('>', after);
    if (start == std::string_view::npos) break;
    if (document[start - 1] == '/') return std::make_pair(std::string(), start + 1);  // <Name/>
    const std::string close = "</" + std::string(name) + ">";
    const size_t end = document.find(close, start);
    if (end == std::string_view::npos) break;
    return std::make_pair(Unescape(document.substr(start + 1, end - start - 1)),
                          end + close.size());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ElementText(std::string_view document, std::string_view name) {
  auto element = NextElement(document, name, 0);
  if (!element) return std::nullopt;
  return std::move(element->first);
}

std::vector<std::string> ElementTexts(std::string_view document, std::string_view name) {
  std::vector<std::string> texts;
  for (auto element = NextElement(document, name, 0); element;
       element = NextElement(document, name, element->second)) {
    texts.push_back(std::move(element->first));
  }
  return texts;
}

}  // namespace stw::s3
