// The words of planning's actions, codes and GitHub's answers.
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

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kNone:
      return "";
    case Code::kNew:
      return "new";
    case Code::kForced:
      return "forced";
    case Code::kChainStale:
      return "chain_stale";
    case Code::kDisabled:
      return "disabled";
    case Code::kWithheld:
      return "withheld";
    case Code::kOverLimit:
      return "over_limit";
    case Code::kPreviousFailed:
      return "previous_failed";
    case Code::kRelisted:
      return "relisted";
    case Code::kNoLongerWithheld:
      return "no_longer_withheld";
    case Code::kFormatChanged:
      return "format_changed";
    case Code::kWikiChanged:
      return "wiki_changed";
    case Code::kPushed:
      return "pushed";
    case Code::kKeyChanged:
      return "key_changed";
    case Code::kSinkAcceptsLarge:
      return "sink_accepts_large";
    case Code::kEmptyUnchanged:
      return "empty_unchanged";
    case Code::kTooLargeUnchanged:
      return "too_large_unchanged";
    case Code::kUnchanged:
      return "unchanged";
    case Code::kNoPages:
      return "no_pages";
    case Code::kWikiUnchecked:
      return "wiki_unchecked";
    case Code::kArchiveMissing:
      return "archive_missing";
    case Code::kArchiveUnchecked:
      return "archive_unchecked";
    case Code::kArchiveDiffers:
      return "archive_differs";
    case Code::kArchiveDamaged:
      return "archive_damaged";
    case Code::kMetadataCheck:
      return "metadata_check";
    case Code::kAssetsCheck:
      return "assets_check";
    case Code::kLFSUnfetched:
      return "lfs_unfetched";
    case Code::kLFSMissing:
      return "lfs_missing";
    case Code::kLFSWithRepository:
      return "lfs_with_repository";
    case Code::kPullRefsChanged:
      return "pull_refs_changed";
    case Code::kPullRefsUnchecked:
      return "pull_refs_unchecked";
  }
  return "";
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
