// One page a person reads offline: everything a metadata archive holds, in
// plain HTML with its own style, no script, and nothing loaded from
// anywhere (its content security policy forbids it), searchable with the
// browser's find.
#pragma once

#include <string>
#include <string_view>

#include "services/stowline-worker/metadata/tarfile.h"

namespace stw::metadata {

// The page's name among the restored documents (which are all JSON).
inline constexpr std::string_view kMetadataPage = "index.html";

// The page of repository ("owner/name") from its archive's files; text
// from GitHub is always shown as text, never as markup.
std::string RenderPage(std::string_view repository, const Files& files);

}  // namespace stw::metadata
