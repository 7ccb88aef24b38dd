#include "services/stowline-worker/state/chain.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/text/strings.h"

namespace stw::state {
namespace {

constexpr std::string_view kIncrementInfix = ".inc-";
constexpr std::string_view kNone = "-";

void AppendLink(std::string& out, std::string_view kind, const Link& link) {
  out += fmt::format("{} {} {} {}\n", kind, link.Key.empty() ? kNone : link.Key,
                     link.SHA256.empty() ? kNone : link.SHA256, link.Size);
  for (const auto& [name, object] : link.Changes) {
    out +=
        object.empty() ? fmt::format("ref {}\n", name) : fmt::format("ref {} {}\n", name, object);
  }
}

Result<int64_t> ParseSize(std::string_view s) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 0)
    return Fail(Errorf("bad size {}", s));
  return value;
}

}  // namespace

bool Describes(const Link& link, std::string_view key, std::string_view sha256, int64_t size) {
  return link.Key == key && link.Size == size && text::CompareFold(link.SHA256, sha256) == 0;
}

Refs Chain::RefsAfter(size_t count) const {
  Refs refs;
  for (size_t i = 0; i < count && i < Links.size(); ++i) {
    for (const auto& [name, object] : Links[i].Changes) {
      if (object.empty()) {
        refs.erase(name);
      } else {
        refs.insert_or_assign(name, object);
      }
    }
  }
  return refs;
}

Refs MergedChanges(const std::vector<Link>& links, size_t begin, size_t end) {
  Refs merged;
  for (size_t i = begin; i < end && i < links.size(); ++i) {
    for (const auto& [name, object] : links[i].Changes) merged.insert_or_assign(name, object);
  }
  return merged;
}

std::vector<std::string> Chain::IncrementKeys() const {
  std::vector<std::string> keys;
  for (size_t i = 1; i < Links.size(); ++i) {
    if (!Links[i].Key.empty()) keys.push_back(Links[i].Key);
  }
  for (const auto& link : Replaced) {
    if (!link.Key.empty()) keys.push_back(link.Key);
  }
  return keys;
}

int64_t Chain::IncrementBytes() const {
  int64_t total = 0;
  for (size_t i = 1; i < Links.size(); ++i) total += Links[i].Size;
  return total;
}

std::string FormatChain(const Chain& chain) {
  std::string out;
  for (const auto& link : chain.Links) AppendLink(out, "link", link);
  for (const auto& link : chain.Replaced) AppendLink(out, "replaced", link);
  if (!chain.ReplacedFull.Key.empty()) AppendLink(out, "replaced-full", chain.ReplacedFull);
  return out;
}

Result<Chain> ParseChain(std::string_view text) {
  // Read for every recorded bundle on every run: views, no split copies.
  Chain chain;
  Link* current = nullptr;
  int line_number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    if (line.empty()) continue;
    std::string_view fields[5];
    size_t count = 0;
    for (std::string_view rest = line; count < 5;) {
      const size_t space = rest.find(' ');
      fields[count++] = rest.substr(0, space);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    const auto bad = [&] { return Fail(Errorf("chain line {}: {}", line_number, line)); };
    const auto field = [&](size_t i) {
      return fields[i] == kNone ? std::string() : std::string(fields[i]);
    };
    if ((fields[0] == "link" || fields[0] == "replaced") && count == 4) {
      auto size = ParseSize(fields[3]);
      if (!size) return bad();
      auto& links = fields[0] == "link" ? chain.Links : chain.Replaced;
      links.push_back(Link{field(1), field(2), *size, {}});
      current = &links.back();
    } else if (fields[0] == "replaced-full" && count == 4 && !fields[1].empty()) {
      auto size = ParseSize(fields[3]);
      if (!size) return bad();
      chain.ReplacedFull = Link{field(1), field(2), *size, {}};
      current = nullptr;  // its refs are the sink's previous generation's own
    } else if (fields[0] == "ref" && (count == 2 || count == 3) && current != nullptr &&
               !fields[1].empty()) {
      current->Changes.insert_or_assign(std::string(fields[1]),
                                        count == 3 ? std::string(fields[2]) : std::string());
    } else {
      return bad();
    }
  }
  return chain;
}

std::string IncrementKey(std::string_view key, int seq) {
  return fmt::format("{}{}{:04d}", key, kIncrementInfix, seq);
}

int IncrementNumber(std::string_view key, std::string_view increment_key) {
  if (!increment_key.starts_with(key)) return 0;
  std::string_view rest = increment_key.substr(key.size());
  if (!rest.starts_with(kIncrementInfix)) return 0;
  rest.remove_prefix(kIncrementInfix.size());
  int seq = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seq);
  return ec == std::errc() && end == rest.data() + rest.size() && seq > 0 ? seq : 0;
}

std::string_view IncrementSource(std::string_view increment_key) {
  const size_t at = increment_key.rfind(kIncrementInfix);
  if (at == std::string_view::npos || at == 0) return {};
  const std::string_view source = increment_key.substr(0, at);
  return IncrementNumber(source, increment_key) > 0 ? source : std::string_view();
}

}  // namespace stw::state
