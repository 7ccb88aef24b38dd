// The Git LFS objects the sink holds: each object stored once for every
// repository under its id.
#include "services/stowline-worker/kinds/lfs_store.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "platform/age/file.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/engine/plan.h"
#include "services/stowline-worker/settings/lfs.h"
#include "services/stowline-worker/sink/sink.h"

namespace stw::kinds {

using engine::StoredKey;

lfs::Manifest LFSManifestOf(const state::Repo& row) {
  auto manifest = lfs::Parse(row.RemoteRefs);
  return manifest ? std::move(*manifest) : lfs::Manifest{};
}

// known_ is filled here and not by Add, so Unnamed does not offer up an object this run put. Where
// two manifests name the same key, the first entry is kept.
void LFSStore::Know(const lfs::Manifest& manifest) {
  for (const lfs::Object& object : manifest.Objects) {
    stored_.emplace(object.Key, object);
    known_.insert(object.Key);
  }
}

std::vector<std::string> LFSStore::Unnamed(
    const std::function<std::set<std::string>()>& named) const {
  if (!rekeyed_) return {};
  const std::set<std::string> names = named();
  std::vector<std::string> unnamed;
  // Both ranges are sorted, as sets are, which set_difference needs. With a, b and c known and a,
  // c and d named, only b is returned.
  std::set_difference(known_.begin(), known_.end(), names.begin(), names.end(),
                      std::back_inserter(unnamed));
  return unnamed;
}

Result<lfs::Manifest> LFSStore::Add(const Context& ctx, lfs::Manifest before,
                                    const archive::LFSObjects& fetched,
                                    const std::string& work_dir) {
  // Keyed by id, so the manifest comes out in id order whatever order the objects were fetched in;
  // WithArchive compares its text with the previous one.
  std::map<std::string, lfs::Object> objects;
  for (lfs::Object& object : before.Objects) objects.emplace(object.OID, std::move(object));
  for (const archive::LFSObject& object : fetched.Present) {
    STW_ASSIGN_OR_RETURN(const std::string key,
                         StoredKey(settings::LFSObjectKey(object.OID), options_));
    if (const auto kept = objects.find(object.OID); kept != objects.end()) {
      if (kept->second.Key == key) continue;
      rekeyed_ = true;  // the key before may be named by no manifest any more
    }
    // Another manifest already has it under this key. That entry is taken whole, since the stored
    // size and digest of a sealed copy cannot be worked out from the content.
    if (const auto known = stored_.find(key); known != stored_.end()) {
      objects.insert_or_assign(object.OID, known->second);
      continue;
    }
    // Unencrypted, the stored bytes are the content, so its size and id stand for the stored ones
    // too; sealing replaces both.
    lfs::Object stored{object.OID, object.Size, key, object.Size, object.OID};
    std::string path = object.Path;
    if (!options_.EncryptTo.empty()) {
      // The put checks only what it stores: the plaintext is checked first.
      STW_ASSIGN_OR_RETURN(const crypto::FileDigest plain, crypto::DigestFile(ctx, object.Path));
      if (plain.sha256 != object.OID)
        return Fail(Errorf("LFS object {}: its content has SHA-256 {}", object.OID, plain.sha256));
      // Sealed beside the archive, never in the mirror's store.
      path = work_dir + "/" + key;
      STW_ASSIGN_OR_RETURN(const crypto::FileDigest sealed,
                           age::EncryptFile(ctx, options_.EncryptTo, object.Path, path));
      stored.StoredSize = sealed.size;
      stored.StoredSHA256 = sealed.sha256;
    }
    auto file = sink::FileReadStream::Open(path);
    if (!file) return Fail(Errorf("LFS object {}: {}", object.OID, file.error()));
    // Unencrypted, the digest the put checks is the object's id.
    const Status put = sink_.Put(ctx, key, **file, stored.StoredSize, stored.StoredSHA256);
    // Done before the put's result is looked at, so a failed put is cleaned up after as well.
    // Unencrypted, path is the fetched object itself and must stay.
    if (!options_.EncryptTo.empty()) unlink(path.c_str());
    if (!put) return Fail(Errorf("store LFS object {}: {}", object.OID, put.error()));
    stored_.emplace(key, stored);
    objects.insert_or_assign(object.OID, std::move(stored));
  }
  lfs::Manifest out;
  // The count is this fetch's alone and not added to the earlier one, so it drops to zero once the
  // server has them all again.
  out.MissingOnServer = fetched.MissingOnServer;
  for (auto& [oid, object] : objects) out.Objects.push_back(std::move(object));
  return out;
}

}  // namespace stw::kinds
