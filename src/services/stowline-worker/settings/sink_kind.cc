#include "services/stowline-worker/settings/sink_kind.h"

namespace stw::settings {

std::optional<SinkKind> SinkKindOf(std::string_view word) {
  if (word == "git") return SinkKind::kGit;
  if (word == "local") return SinkKind::kLocal;
  if (word == "s3") return SinkKind::kS3;
  return std::nullopt;
}

}  // namespace stw::settings
