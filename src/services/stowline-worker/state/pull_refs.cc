/*
 * Turns a fingerprint and its check time into one line of text and back, split at the first space.
 */
#include "services/stowline-worker/state/pull_refs.h"

#include "platform/text/rfc3339.h"

namespace stw::state {

std::string FormatPullRefs(const PullRefs& pulls) {
  if (pulls.Fingerprint.empty()) return "";
  return pulls.Fingerprint + " " + text::FormatRFC3339(pulls.CheckedAt, text::Zone::kUTC);
}

Result<PullRefs> ParsePullRefs(std::string_view text) {
  const size_t space = text.find(' ');
  // Empty text fails here too, though FormatPullRefs returns it for no fingerprint; callers must
  // handle that case first.
  if (space == 0 || space == std::string_view::npos)
    return Fail(Errorf("pull refs: {} is not a fingerprint and a time", text));
  auto checked = text::ParseRFC3339(text.substr(space + 1));
  if (!checked) return Fail(Errorf("pull refs: bad time {}", text.substr(space + 1)));
  return PullRefs{std::string(text.substr(0, space)), *checked};
}

}  // namespace stw::state
