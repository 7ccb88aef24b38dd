// Turning a batch into one commit and publishing it, rebased onto the
// destination when another writer moved it in between.
#include <array>

#include "platform/text/strings.h"
#include "services/stowline-worker/sink/git.h"

namespace stw::sink {
namespace {

// What git says when the destination holds commits the push lacks.
bool DestinationMoved(std::string_view stderr_text) {
  // Any one sign is enough, and lowercasing makes the match independent of the case git prints. A
  // refusal that git marks "[remote rejected]", such as one by a server hook, does not contain
  // "[rejected]".
  const std::string lowered = text::ToLower(stderr_text);
  constexpr std::array<std::string_view, 3> kSigns = {"non-fast-forward", "fetch first",
                                                      "[rejected]"};
  for (auto sign : kSigns) {
    if (lowered.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> Concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

// Stages the keys collected since the last commit, commits if the index then differs from HEAD,
// and pushes. A failure before the two lists are cleared keeps them, so the next call stages the
// same keys again.
Status Git::Commit(const Context& ctx, std::string_view message) {
  if (options_.ReadOnly) return Fail(Error(ErrReadOnly));
  if (!adds_.empty()) {
    STW_TRY_WRAP(exec(ctx, Concat({"add", "--"}, adds_)), "git sink: stage archives");
  }
  if (!removes_.empty()) {
    // --ignore-unmatch accepts keys that git does not track, so removing an archive that was never
    // committed is no error; --cached changes the index alone.
    STW_TRY_WRAP(
        exec(ctx, Concat({"rm", "--quiet", "--cached", "--ignore-unmatch", "--"}, removes_)),
        "git sink: stage removals");
  }
  // Exit status 0 means the index equals HEAD, for example after identical content was stored
  // again; git commit would then fail for want of changes.
  auto [diff, diff_err] = run(ctx, {"diff", "--cached", "--quiet"});
  if (diff_err && diff.ExitCode != 1)
    return Fail(Errorf("git sink: inspect staged changes: {}", diff_err));
  if (diff_err) {  // exit status 1: something is staged
    STW_TRY_WRAP(
        exec(ctx, {"commit", "--quiet", "--no-verify", "--signoff", "-m", std::string(message)}),
        "git sink: commit");
    // Set before the push and cleared only after it succeeds, so that after a failed push the next
    // call pushes the kept commit even with nothing staged.
    unpushed_ = true;
  }
  adds_.clear();
  removes_.clear();
  if (!unpushed_) return Ok();
  STW_TRY(push(ctx));
  unpushed_ = false;
  return Ok();
}

Status Git::push(const Context& ctx) {
  for (int pass = 1;; ++pass) {
    STW_TRY(rebaseOntoDestination(ctx));
    auto [r, err] = runWithRetry(
        ctx, {"push", "--quiet", "--no-verify", "origin", "HEAD:refs/heads/" + options_.Branch});
    if (!err) return Ok();
    if (pass == 1 && DestinationMoved(r.Stderr)) {
      log_.Warn(ctx, "The destination moved during the push; rebasing and pushing again",
                {{"error", err}});
      continue;
    }
    return Fail(Errorf("git sink: push: {}", err));
  }
}

Status Git::rebaseOntoDestination(const Context& ctx) {
  const std::string& branch = options_.Branch;
  const std::string remote_ref = "refs/remotes/origin/" + branch;
  // The leading + lets the tracking ref follow a destination whose history was rewritten.
  auto [fetched, fetch_err] =
      runWithRetry(ctx, {"fetch", "--quiet", "origin", "+refs/heads/" + branch + ":" + remote_ref});
  if (fetch_err) {
    // An empty destination: the push creates the branch.
    if (fetched.Stderr.find("couldn't find remote ref") != std::string::npos) return Ok();
    return Fail(Errorf("git sink: fetch the destination before pushing: {}", fetch_err));
  }
  // Success means HEAD already contains the destination's tip, so the push will fast-forward
  // without a rebase.
  if (exec(ctx, {"merge-base", "--is-ancestor", remote_ref, "HEAD"})) return Ok();
  if (auto rebased = exec(ctx, {"rebase", "--quiet", "--no-verify", remote_ref}); !rebased) {
    // Even a cancelled run must not leave the clone in the middle of a rebase.
    (void)exec(WithoutCancel(ctx), {"rebase", "--abort"});
    return Fail(Errorf(
        "git sink: the destination changed and this batch cannot be rebased onto it (the same archive changed on both sides): {}",
        rebased.error()));
  }
  return Ok();
}

}  // namespace stw::sink
