/*
 * Reads a repository's stored LFS objects back, to list them or to restore them into its
 * repository. ObjectsOf and Unpack both work from the manifest in the state row, while Check
 * parses one from a file. An object's id is the SHA-256 of its content, so Unpack needs no other
 * digest to tell whether the restored bytes are right.
 */
#include "services/stowline-worker/kinds/lfs_stored.h"

#include "services/stowline-worker/archive/lfs.h"
#include "services/stowline-worker/lfs/manifest.h"
#include "services/stowline-worker/settings/lfs.h"

namespace stw::kinds {
namespace {

readback::StoredObject ObjectOf(const lfs::Object& object) {
  return {"LFS object " + object.OID, object.Key, object.StoredSize, object.StoredSHA256};
}

}  // namespace

std::string_view LFSStored::RowSuffix() const { return settings::kLFSSuffix; }
std::string_view LFSStored::Format() const { return settings::kLFSFormat; }

Status LFSStored::Check(const std::string& path) const {
  STW_ASSIGN_OR_RETURN(const std::string text, readback::ReadText(path));
  STW_TRY(lfs::Parse(text));
  return Ok();
}

Result<std::vector<readback::StoredObject>> LFSStored::ObjectsOf(const state::Repo& row) const {
  auto manifest = lfs::Parse(row.RemoteRefs);
  // Reported here, whereas Unpack takes the same failure as nothing to restore.
  if (!manifest) {
    return Fail(
        Errorf("the state's list of its objects does not parse: {}", manifest.error().Message()));
  }
  std::vector<readback::StoredObject> objects;
  for (const lfs::Object& object : manifest->Objects) objects.push_back(ObjectOf(object));
  return objects;
}

std::string_view LFSStored::ObjectNoun(size_t count) const {
  return count == 1 ? "Git LFS object" : "Git LFS objects";
}

Status LFSStored::Unpack(const Context& ctx, const readback::Unpacking& unpacking) const {
  auto manifest = lfs::Parse(unpacking.row.RemoteRefs);
  if (!manifest) return Ok();
  for (const lfs::Object& object : manifest->Objects) {
    // Where git lfs looks for it in a bare repository.
    STW_ASSIGN_OR_RETURN(
        const crypto::FileDigest digest,
        readback::RestoreObject(ctx, unpacking, ObjectOf(object),
                                archive::LFSObjectPath(unpacking.staging.string(), object.OID),
                                std::filesystem::copy_options::overwrite_existing));
    // The digest is of the decrypted content; StoredSHA256 would not do here, as for a sealed
    // object it describes the encrypted bytes.
    if (digest.sha256 != object.OID) {
      return Fail(Errorf("LFS object {}: its content has SHA-256 {}", object.OID, digest.sha256));
    }
  }
  return Ok();
}

}  // namespace stw::kinds
