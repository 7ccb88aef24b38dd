#include "services/stowline-worker/archive/key.h"

#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/settings/archive_names.h"
#include "services/stowline-worker/settings/assets.h"
#include "services/stowline-worker/settings/lfs.h"
#include "services/stowline-worker/settings/metadata.h"

namespace stw::archive {
namespace {

Status ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return Fail(Errorf("empty or reserved name"));
  if (const auto bad = text::FirstDisallowed(name, settings::IsArchiveNameChar)) {
    return Fail(Errorf("unsupported character {}", text::QuoteRune(*bad)));
  }
  return Ok();
}

}  // namespace

Result<std::string> Key(std::string_view owner, std::string_view name, std::string_view format) {
  if (auto valid = ValidName(owner); !valid) {
    return Fail(Errorf("owner {}: {}", text::Quote(owner), valid.error()));
  }
  if (auto valid = ValidName(name); !valid) {
    return Fail(Errorf("repository name {}: {}", text::Quote(name), valid.error()));
  }
  // Made once per listed repository in every run: one string, lowered in place.
  const std::string_view extension = Extension(format);
  std::string key;
  key.reserve(owner.size() + name.size() + extension.size() + 3);
  key.append(owner).append("__").append(name).append(".").append(extension);
  text::ToLowerInPlace(key);
  return key;
}

namespace {

// A repository's key without its format's extension.
Result<std::string> Stem(std::string_view owner, std::string_view name) {
  STW_ASSIGN_OR_RETURN(std::string key, Key(owner, name, settings::kBundle));
  key.resize(key.size() - Extension(settings::kBundle).size() - 1);
  return key;
}

}  // namespace

Result<std::string> MetadataKey(std::string_view owner, std::string_view name) {
  STW_ASSIGN_OR_RETURN(std::string key, Stem(owner, name));
  return key.append(settings::kMetadataExtension);
}

Result<std::string> AssetsKey(std::string_view owner, std::string_view name) {
  STW_ASSIGN_OR_RETURN(std::string key, Stem(owner, name));
  return key.append(settings::kAssetsExtension);
}

Result<std::string> LFSManifestKey(std::string_view owner, std::string_view name) {
  STW_ASSIGN_OR_RETURN(std::string key, Stem(owner, name));
  return key.append(settings::kLFSExtension);
}

Result<std::string> AssetKey(std::string_view owner, std::string_view name, int64_t release_id,
                             int64_t asset_id) {
  STW_ASSIGN_OR_RETURN(std::string key, Stem(owner, name));
  return key.append(settings::kAssetInfix)
      .append(std::to_string(release_id))
      .append("-")
      .append(std::to_string(asset_id));
}

std::string_view PlainKey(std::string_view key) {
  if (key.ends_with(kEncryptedSuffix)) key.remove_suffix(kEncryptedSuffix.size());
  return key;
}

Result<settings::Format> FormatOf(std::string_view key) {
  key = PlainKey(key);
  for (const std::string_view format : {settings::kBundle, settings::kTarball}) {
    if (key.ends_with("." + std::string(Extension(format)))) return settings::Format(format);
  }
  return Fail(Errorf("archive {}: unknown extension", text::Quote(key)));
}

}  // namespace stw::archive
