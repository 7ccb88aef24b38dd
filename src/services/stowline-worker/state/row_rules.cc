// The rules every row keeps, whatever store holds it.
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/state/state.h"

namespace stw::state {

bool Valid(std::string_view status) {
  return status == kOK || status == kEmpty || status == kTooLarge || status == kFailed ||
         status == kMissing || status == kWithheld;
}

bool ChainHeadsArchive(const Repo& row) {
  return !row.Chain.Links.empty() &&
         Describes(row.Chain.Links.front(), row.ArchiveKey, row.ArchiveSHA256, row.ArchiveSize);
}

bool StaleChain(const Repo& row) { return !row.Chain.Links.empty() && !ChainHeadsArchive(row); }

stw::Status Validate(const Repo& row) {
  if (row.FullName.empty() || row.FullName != text::ToLower(row.FullName)) {
    return Fail(Errorf("state: repository name {} must be lowercase owner/name",
                       text::Quote(row.FullName)));
  }
  if (row.DisplayName.empty()) return Fail(Errorf("state: {} has no display name", row.FullName));
  if (row.ArchiveFormat.empty())
    return Fail(Errorf("state: {} has no archive format", row.FullName));
  if (!Valid(row.Status)) {
    return Fail(Errorf("state: {} has invalid status {}", row.FullName, text::Quote(row.Status)));
  }
  return Ok();
}

}  // namespace stw::state
