// Where archives go: the words BACKUP_SINK takes.
#pragma once

#include <optional>
#include <string_view>

namespace stw::settings {

enum class SinkKind { kGit, kLocal, kS3 };

// The kind a lower-case word names: "git", "local" or "s3".
std::optional<SinkKind> SinkKindOf(std::string_view word);
// The word of a kind.
std::string_view SinkName(SinkKind kind);

}  // namespace stw::settings
