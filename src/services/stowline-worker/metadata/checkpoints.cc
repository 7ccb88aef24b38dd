#include "services/stowline-worker/metadata/checkpoints.h"

#include "platform/text/quote.h"
#include "platform/text/strings.h"

namespace stw::metadata {
namespace {

constexpr std::string_view kTagsSuffix = "@tags";

}  // namespace

std::set<int64_t> ReviewsDue(const Checkpoints& checkpoints) {
  std::set<int64_t> out;
  const auto due = checkpoints.find(kReviewsDue);
  if (due == checkpoints.end()) return out;
  for (const std::string& range : text::Split(due->second.ETag, ',')) {
    const size_t dash = range.find('-');
    const auto first = text::ParseDecimal(range.substr(0, dash));
    const auto last =
        dash == std::string::npos ? first : text::ParseDecimal(range.substr(dash + 1));
    // A damaged range only costs its reviews until their pull request
    // changes; one longer than any repository's pull requests is damaged.
    constexpr int64_t kLongestRange = 10'000'000;
    if (!first || !last || *first <= 0 || *last < *first || *last - *first >= kLongestRange)
      continue;
    for (int64_t n = *first; n <= *last; ++n) out.insert(n);
  }
  return out;
}

void SetReviewsDue(Checkpoints& checkpoints, const std::set<int64_t>& numbers) {
  if (numbers.empty()) {
    checkpoints.erase(std::string(kReviewsDue));
    return;
  }
  std::string ranges;
  for (auto it = numbers.begin(); it != numbers.end();) {
    const int64_t first = *it;
    int64_t last = first;
    while (++it != numbers.end() && *it == last + 1) ++last;
    if (!ranges.empty()) ranges += ",";
    ranges += std::to_string(first);
    if (last != first) ranges += "-" + std::to_string(last);
  }
  checkpoints[std::string(kReviewsDue)] = {ranges, ""};
}

std::string FormatCheckpoints(const Checkpoints& checkpoints) {
  std::string out;
  for (const auto& [name, checkpoint] : checkpoints) {
    out.append(name)
        .append(" ")
        .append(checkpoint.Since.empty() ? "-" : checkpoint.Since)
        .append(" ")
        .append(checkpoint.ETag)
        .append("\n");
    if (checkpoint.Tags.empty()) continue;
    out.append(name).append(kTagsSuffix);
    for (const std::string& tag : checkpoint.Tags) out.append(" ").append(tag);
    out.append("\n");
  }
  return out;
}

Result<Checkpoints> ParseCheckpoints(std::string_view text) {
  Checkpoints out;
  for (const std::string& line : text::Split(text, '\n')) {
    if (line.empty()) continue;
    const size_t first = line.find(' ');
    if (first == std::string::npos || first == 0 || line.find_first_of("\r\t") != std::string::npos)
      return Fail(Errorf("metadata checkpoint: malformed line {}", text::Quote(line)));
    if (const std::string_view name = std::string_view(line).substr(0, first);
        name.ends_with(kTagsSuffix)) {
      out[std::string(name.substr(0, name.size() - kTagsSuffix.size()))].Tags =
          text::Split(line.substr(first + 1), ' ');
      continue;
    }
    const size_t second = line.find(' ', first + 1);
    if (second == std::string::npos)
      return Fail(Errorf("metadata checkpoint: malformed line {}", text::Quote(line)));
    Checkpoint& checkpoint = out[line.substr(0, first)];
    const std::string since = line.substr(first + 1, second - first - 1);
    checkpoint.Since = since == "-" ? "" : since;
    checkpoint.ETag = line.substr(second + 1);
  }
  return out;
}

}  // namespace stw::metadata
