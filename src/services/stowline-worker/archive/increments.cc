/*
 * Reads a repository's refs through git and brings a clone to the state a chain records.
 * ApplyIncrements checks the whole record first, then adds the objects of the increments, then
 * moves the refs, and settles HEAD last, because each step relies on the one before. PointHead
 * picks HEAD's branch from the refs that ListRefs finds after the changes.
 */
#include "services/stowline-worker/archive/increments.h"

#include <filesystem>

#include "platform/text/strings.h"
#include "services/stowline-worker/archive/pull_refs.h"

namespace stw::archive {
namespace {

constexpr std::string_view kHead = "HEAD";

// Keeps the branch HEAD names if it is at the wanted commit; otherwise takes the first such branch
// in name order. With HEAD a1, main b2 and dev a1, HEAD moves from main to dev. When no branch
// fits, HEAD stays as it is and that is no error.
Status PointHead(const Context& ctx, const gitexec::Runner& git, const std::string& repo,
                 const Refs& refs) {
  const auto head = refs.find(kHead);
  if (head == refs.end()) return Ok();
  auto [current, err] = git.Run(ctx, repo, {"symbolic-ref", "-q", "HEAD"});
  if (!err) {
    const auto named = refs.find(text::TrimSpace(current.Stdout));
    if (named != refs.end() && named->second == head->second) return Ok();
  }
  for (const auto& [name, object] : refs) {
    if (name.starts_with("refs/heads/") && object == head->second) {
      STW_TRY_WRAP(git.Exec(ctx, repo, {"symbolic-ref", "HEAD", name}), "point HEAD at {}", name);
      return Ok();
    }
  }
  return Ok();
}

}  // namespace

Result<Refs> ListRefs(const Context& ctx, const gitexec::Runner& git, const std::string& repo,
                      bool pulls) {
  std::vector<std::string> args{"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads",
                                "refs/tags"};
  if (pulls) args.emplace_back("refs/pull");
  auto [listed, err] = git.Run(ctx, repo, args);
  if (err) return Fail(Errorf("list the refs: {}", err));
  Refs refs;
  for (const auto& line : text::Split(text::TrimSpace(listed.Stdout), '\n')) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string ref = line.substr(space + 1);
    if (ref.starts_with("refs/pull/") && !IsPullHead(ref)) continue;
    refs.emplace(std::move(ref), line.substr(0, space));
  }
  return refs;
}

Status ApplyIncrements(const Context& ctx, const gitexec::Runner& git, const std::string& repo,
                       const std::vector<std::string>& increments, const Refs& changes) {
  for (const auto& [name, object] : changes) {
    // The names come from git; anything else in the record is refused
    // before it reaches a command line.
    const bool named = name == kHead || name.starts_with("refs/heads/") ||
                       name.starts_with("refs/tags/") || IsPullHead(name);
    // An empty object passes this test, since it marks a deletion; HEAD is the one name that may
    // not have it.
    const bool hex = object.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!named || !hex || (name == kHead && object.empty()))
      return Fail(Errorf("the chain records an impossible ref {} {}", name, object));
  }
  for (const auto& increment : increments) {
    // Git runs inside repo, so a relative path would be looked up from there.
    const std::string path = std::filesystem::absolute(increment).string();
    STW_TRY_WRAP(git.Exec(ctx, repo, {"bundle", "unbundle", path}), "apply the increment {}",
                 std::filesystem::path(increment).filename().string());
  }
  for (const auto& [name, object] : changes) {
    // Running update-ref on HEAD would move the branch it names, so PointHead deals with it once
    // all branches are in place.
    if (name == kHead) continue;
    if (object.empty()) {
      STW_TRY_WRAP(git.Exec(ctx, repo, {"update-ref", "-d", name}), "delete {}", name);
    } else {
      STW_TRY_WRAP(git.Exec(ctx, repo, {"update-ref", name, object}), "set {}", name);
    }
  }
  const auto head = changes.find(kHead);
  if (head == changes.end()) return Ok();
  STW_ASSIGN_OR_RETURN(Refs refs, ListRefs(ctx, git, repo, false));
  refs.emplace(kHead, head->second);
  return PointHead(ctx, git, repo, refs);
}

}  // namespace stw::archive
