// The git runner and retry policy that a run and verify start from.
#pragma once

#include "platform/gitexec/gitexec.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::commands {

// Zero delays: the runner's own back-off applies.
inline const gitexec::RetryPolicy kGitRetry{settings::kGitAttempts, {}, {}};

inline gitexec::Runner BaseGit() {
  gitexec::Runner git;
  git.Timeout = settings::kGitTimeout;
  return git;
}

}  // namespace stw::commands
