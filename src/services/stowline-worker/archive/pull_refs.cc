#include "services/stowline-worker/archive/pull_refs.h"

#include <algorithm>

#include "platform/crypto/crypto.h"
#include "platform/text/strings.h"

namespace stw::archive {

bool IsPullHead(std::string_view ref) {
  constexpr std::string_view prefix = "refs/pull/", suffix = "/head";
  if (!ref.starts_with(prefix) || !ref.ends_with(suffix)) return false;
  const std::string_view number =
      ref.substr(prefix.size(), ref.size() - prefix.size() - suffix.size());
  return !number.empty() &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string PullRefsFingerprint(const Refs& refs) {
  std::string lines;
  for (const auto& [ref, object] : refs) {
    if (!IsPullHead(ref)) continue;
    lines.append(object).append(" ").append(ref).append("\n");
  }
  return crypto::Sha256Hex(lines);
}

Status DropStrayPullRefs(const Context& ctx, const gitexec::Runner& git, const std::string& repo) {
  auto [listed, err] = git.Run(ctx, repo, {"for-each-ref", "--format=%(refname)", "refs/pull/"});
  if (err) return Fail(Errorf("list the pull-request refs: {}", err));
  for (const auto& ref : text::Split(text::TrimSpace(listed.Stdout), '\n')) {
    if (ref.empty() || IsPullHead(ref)) continue;
    STW_TRY_WRAP(git.Exec(ctx, repo, {"update-ref", "-d", ref}), "delete {}", ref);
  }
  return Ok();
}

Refs PullHeadsOf(std::string_view listing) {
  Refs refs;
  for (const auto& line : text::Split(text::TrimSpace(listing), '\n')) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string ref = line.substr(tab + 1);
    if (IsPullHead(ref)) refs.emplace(std::move(ref), line.substr(0, tab));
  }
  return refs;
}

}  // namespace stw::archive
