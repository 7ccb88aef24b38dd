// Archive keys: the sink-relative file name of a repository's archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "services/stowline-worker/archive/format.h"

namespace stw::archive {

// Lower case of owner "__" name "." extension. Owner and name must be made
// of ASCII letters, digits, "-", "." and "_", and not be "." or "..".
Result<std::string> Key(std::string_view owner, std::string_view name, std::string_view format);

// The key of a repository's metadata archive: the stem of its Key with the
// metadata extension.
Result<std::string> MetadataKey(std::string_view owner, std::string_view name);

// The key of a repository's assets manifest, and of one of its release
// assets: the stem of its Key with the assets extension, or with the asset
// infix, the release id and the asset id.
Result<std::string> AssetsKey(std::string_view owner, std::string_view name);
Result<std::string> AssetKey(std::string_view owner, std::string_view name, int64_t release_id,
                             int64_t asset_id);

// The key of a repository's LFS manifest: the stem of its Key with the LFS
// extension.
Result<std::string> LFSManifestKey(std::string_view owner, std::string_view name);

// What ends the key of an archive stored encrypted, after its format's
// extension.
inline constexpr std::string_view kEncryptedSuffix = ".age";

// The key without kEncryptedSuffix, where it ends in it.
std::string_view PlainKey(std::string_view key);

// The format whose extension ends the PlainKey.
Result<settings::Format> FormatOf(std::string_view key);

}  // namespace stw::archive
