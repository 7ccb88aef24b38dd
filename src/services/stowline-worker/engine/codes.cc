// The words of planning's actions and of GitHub's answers.
#include "services/stowline-worker/engine/plan.h"

namespace stw::engine {

std::string_view ActionName(Action action) {
  switch (action) {
    case Action::kBackup:
      return "backup";
    case Action::kSkip:
      return "skip";
    case Action::kWithhold:
      return "withhold";
    case Action::kDefer:
      return "defer";
  }
  return "backup";
}

std::string LookupAnswer::String() const {
  switch (presence) {
    case Presence::kGone:
      if (starred) return "no longer starred by the token owner, or deleted";
      if (gist) return "GitHub answers 404: the gist was deleted";
      return "GitHub answers 404: deleted, or no longer visible to the configured tokens";
    case Presence::kStillThere:
      if (starred) return "still starred by the token owner: the listing left it out";
      if (gist) return "GitHub still has the gist: the listing left it out";
      return is_private ? "GitHub still has it, private: the listing left it out"
                        : "GitHub still has it: the listing left it out";
    case Presence::kRenamed:
      return "renamed or transferred to " + name;
    case Presence::kUnknown:
      return "could not ask GitHub: " + err.Message();
    case Presence::kNotChecked:
      break;
  }
  return "not checked";
}

}  // namespace stw::engine
