#include "services/stowline-worker/settings/metadata.h"

#include "platform/text/quote.h"
#include "platform/text/strings.h"

namespace stw::settings {

std::string MetadataKinds::String() const {
  std::string out;
  const auto add = [&out](bool on, std::string_view word) {
    if (on) out.append(out.empty() ? "" : ",").append(word);
  };
  add(Issues, "issues");
  add(Pulls, "pulls");
  add(Releases, "releases");
  add(Labels, "labels");
  add(Milestones, "milestones");
  return out;
}

Result<MetadataKinds> ParseMetadataKinds(std::string_view list) {
  MetadataKinds kinds;
  for (const std::string& entry : text::Split(list, ',')) {
    const std::string word = text::ToLower(text::TrimSpace(entry));
    if (word.empty()) continue;
    if (word == "all") {
      kinds = {true, true, true, true, true};
    } else if (word == "issues") {
      kinds.Issues = true;
    } else if (word == "pulls") {
      kinds.Pulls = true;
    } else if (word == "releases") {
      kinds.Releases = true;
    } else if (word == "labels") {
      kinds.Labels = true;
    } else if (word == "milestones") {
      kinds.Milestones = true;
    } else {
      return Fail(Errorf("{} is not issues, pulls, releases, labels, milestones or all",
                         text::Quote(word)));
    }
  }
  return kinds;
}

}  // namespace stw::settings
