#include "services/stowline-worker/settings/sink_kind.h"

#include <array>
#include <utility>

namespace stw::settings {
namespace {

constexpr std::array<std::pair<SinkKind, std::string_view>, 3> kWords = {
    {{SinkKind::kGit, "git"}, {SinkKind::kLocal, "local"}, {SinkKind::kS3, "s3"}}};

}  // namespace

std::optional<SinkKind> SinkKindOf(std::string_view word) {
  for (const auto& [kind, name] : kWords) {
    if (name == word) return kind;
  }
  return std::nullopt;
}

std::string_view SinkName(SinkKind kind) {
  for (const auto& [k, name] : kWords) {
    if (k == kind) return name;
  }
  return "";
}

}  // namespace stw::settings
