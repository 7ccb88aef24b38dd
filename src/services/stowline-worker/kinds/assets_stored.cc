/*
 * Reads a repository's stored release assets back, for checking and for restoring. Everything
 * starts from the manifest text: ObjectsOf parses the copy kept in the state row, while Check and
 * Unpack parse the one in a file they are given. Each manifest entry becomes a StoredObject
 * describing the bytes as stored, and Unpack then compares the restored content with the entry's
 * own digest and size.
 */
#include "services/stowline-worker/kinds/assets_stored.h"

#include <fmt/format.h>

#include "platform/text/quote.h"
#include "services/stowline-worker/assets/manifest.h"
#include "services/stowline-worker/settings/assets.h"

namespace stw::kinds {
namespace {

std::string Shown(const assets::Entry& asset) { return asset.Tag + "/" + asset.Name; }

// Size and digest here are those of the stored bytes, which differ from the asset's own when it is
// stored encrypted; Unpack checks the latter itself.
readback::StoredObject ObjectOf(const assets::Entry& asset) {
  return {"asset " + Shown(asset), asset.Key, asset.StoredSize, asset.StoredSHA256};
}

}  // namespace

std::string_view AssetsStored::RowSuffix() const { return settings::kAssetsSuffix; }
std::string_view AssetsStored::Format() const { return settings::kAssetsFormat; }

Status AssetsStored::Check(const std::string& path) const {
  STW_ASSIGN_OR_RETURN(const std::string text, readback::ReadText(path));
  STW_TRY(assets::Parse(text));
  return Ok();
}

Result<std::vector<readback::StoredObject>> AssetsStored::ObjectsOf(const state::Repo& row) const {
  auto manifest = assets::Parse(row.RemoteRefs);
  if (!manifest) {
    return Fail(
        Errorf("the state's list of its assets does not parse: {}", manifest.error().Message()));
  }
  std::vector<readback::StoredObject> objects;
  for (const assets::Entry& asset : manifest->Entries) objects.push_back(ObjectOf(asset));
  return objects;
}

std::string_view AssetsStored::ObjectNoun(size_t count) const {
  return count == 1 ? "release asset" : "release assets";
}

Status AssetsStored::Unpack(const Context& ctx, const readback::Unpacking& unpacking) const {
  STW_ASSIGN_OR_RETURN(const std::string text, readback::ReadText(unpacking.source));
  STW_ASSIGN_OR_RETURN(const assets::Manifest manifest, assets::Parse(text));
  for (const auto& [asset, relative] : assets::RestorePaths(manifest)) {
    STW_ASSIGN_OR_RETURN(
        const crypto::FileDigest digest,
        readback::RestoreObject(ctx, unpacking, ObjectOf(*asset), unpacking.staging / relative,
                                std::filesystem::copy_options::none));
    const std::string shown = Shown(*asset);
    // The first asset that differs ends the unpacking, so the ones after it are not written.
    if (digest.sha256 != asset->SHA256 || digest.size != asset->Size) {
      return Fail(
          Errorf("asset {}: its content is not what was downloaded (SHA-256 {}, recorded {})",
                 shown, digest.sha256, asset->SHA256));
    }
    // An asset tagged v1 and named app.zip that lands at v1/app.zip adds no note. A note names the
    // path under target, though the file was written under staging.
    if (relative != shown) {
      // Quoted: neither name can break a line.
      unpacking.notes.push_back(fmt::format("{} is restored as {}", text::Quote(shown),
                                            text::Quote((unpacking.target / relative).string())));
    }
  }
  return Ok();
}

std::string_view AssetsStored::NotesHeading() const {
  return "Release assets restored under another name (a \"/\" in theirs, a name longer than a "
         "file name can be, or one another asset took):";
}

}  // namespace stw::kinds
