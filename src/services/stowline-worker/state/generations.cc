#include "services/stowline-worker/state/generations.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <set>

#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"

namespace stw::state {
namespace {

constexpr std::string_view kHeader = "generation ";
constexpr std::string_view kInfix = ".gen-";

// What GenerationStamp writes: "20261218T064358.123Z".
bool IsStamp(std::string_view s) {
  return s.size() == 20 && text::AllDigits(s.substr(0, 8)) && s[8] == 'T' &&
         text::AllDigits(s.substr(9, 6)) && s[15] == '.' && text::AllDigits(s.substr(16, 3)) &&
         s[19] == 'Z';
}

}  // namespace

std::string FormatGenerations(const std::vector<Generation>& generations) {
  std::string out;
  for (const auto& g : generations) {
    out += kHeader;
    out += text::FormatRFC3339(g.Made, text::Zone::kUTC);
    out += '\n';
    out += FormatChain(Chain{g.Links, {}});
  }
  return out;
}

Result<std::vector<Generation>> ParseGenerations(std::string_view text) {
  std::vector<Generation> generations;
  while (!text.empty()) {
    if (!text.starts_with(kHeader))
      return Fail(
          Errorf("generations: {} does not start a generation", text.substr(0, text.find('\n'))));
    const size_t line_end = text.find('\n');
    const std::string_view made = text.substr(kHeader.size(), line_end - kHeader.size());
    auto parsed = text::ParseRFC3339(made);
    if (!parsed) return Fail(Errorf("generations: bad time {}", made));
    text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
    // Its links run to the next generation's line.
    size_t next = 0;
    while (next < text.size() && !text.substr(next).starts_with(kHeader)) {
      const size_t end = text.find('\n', next);
      next = end == std::string_view::npos ? text.size() : end + 1;
    }
    STW_ASSIGN_OR_RETURN(Chain chain, ParseChain(text.substr(0, next)));
    if (chain.Links.empty() || !chain.Replaced.empty())
      return Fail(Errorf("generations: generation {} has no archive", made));
    generations.push_back(Generation{*parsed, std::move(chain.Links)});
    text.remove_prefix(next);
  }
  return generations;
}

std::vector<std::string> GenerationKeys(const std::vector<Generation>& generations) {
  std::vector<std::string> keys;
  std::set<std::string_view> seen;
  for (const auto& g : generations) {
    for (const auto& link : g.Links) {
      if (!link.Key.empty() && seen.insert(link.Key).second) keys.push_back(link.Key);
    }
  }
  return keys;
}

std::string GenerationStamp(std::chrono::system_clock::time_point made) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(made);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
  return fmt::format("{:%Y%m%dT%H%M%S}.{:03d}Z", seconds, (ms - seconds).count());
}

std::string GenerationKey(std::string_view key, std::chrono::system_clock::time_point made) {
  return fmt::format("{}{}{}", key, kInfix, GenerationStamp(made));
}

std::string GenerationBase(std::string_view generation_key) {
  const size_t at = generation_key.rfind(kInfix);
  return std::string(at == std::string_view::npos ? generation_key : generation_key.substr(0, at));
}

std::string_view GenerationSource(std::string_view generation_key) {
  const size_t at = generation_key.rfind(kInfix);
  if (at == std::string_view::npos || at == 0 ||
      !IsStamp(generation_key.substr(at + kInfix.size())))
    return {};
  return generation_key.substr(0, at);
}

}  // namespace stw::state
