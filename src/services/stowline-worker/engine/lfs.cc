// The Git LFS objects of a run's repositories: fetched with each archive
// made (in the clone or the kept mirror), each object stored once for every
// repository under its id, and a manifest per repository of every object
// its history referenced.
#include "services/stowline-worker/engine/lfs.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "platform/age/file.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/settings/gist.h"
#include "services/stowline-worker/settings/lfs.h"
#include "services/stowline-worker/sink/sink.h"

namespace stw::engine {

std::vector<size_t> PlanLFS(Plan& plan, const Options& options,
                            const std::vector<state::Repo>& rows, const RowFinder& find_row) {
  std::vector<size_t> to_verify;
  for (Item& item : plan.items) {
    if (item.repo.Disabled || settings::IsGistName(item.name)) continue;
    Item& lfs = plan.companions.emplace_back();
    item.lfs = plan.companions.size() - 1;
    lfs.companion = Companion::kLFS;
    lfs.repo = item.repo;
    lfs.repo.FullName += settings::kLFSSuffix;
    lfs.name = item.name + std::string(settings::kLFSSuffix);
    if (auto key =
            StoredKey(archive::LFSManifestKey(item.repo.Owner.Login, item.repo.Name), options)) {
      lfs.key = std::move(*key);
    } else {
      lfs.key_err = key.error();
    }
    if (const std::optional<size_t> row = find_row(lfs.name)) lfs.prev = &rows[*row];
    // Objects never fetched, or not stored by the last attempt, are fetched
    // with an archive made for them; so are those the server did not have
    // last time, which it may have again.
    if (item.act == Action::kSkip && item.code == Code::kUnchanged) {
      if (lfs.prev == nullptr || lfs.prev->Status == state::kFailed) {
        item.act = Action::kBackup;
        item.code = Code::kLFSUnfetched;
        item.reason = "its Git LFS objects were never fetched";
      } else if (lfs::MissingOnServerOf(lfs.prev->RemoteRefs) > 0) {
        item.act = Action::kBackup;
        item.code = Code::kLFSMissing;
        item.reason = "Git LFS objects were missing on the server when last fetched";
      }
    }
    lfs.act = item.act;
    lfs.code = item.act == Action::kBackup ? Code::kLFSWithRepository : item.code;
    lfs.reason = item.act == Action::kBackup ? "fetched with its repository's archive"
                 : item.act == Action::kSkip ? "its repository is unchanged"
                                             : item.reason;
    if (lfs.prev != nullptr && !lfs.prev->ArchiveKey.empty())
      to_verify.push_back(plan.companions.size() - 1);
  }
  return to_verify;
}

lfs::Manifest LFSManifestOf(const state::Repo& row) {
  auto manifest = lfs::Parse(row.RemoteRefs);
  return manifest ? std::move(*manifest) : lfs::Manifest{};
}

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
  std::set_difference(known_.begin(), known_.end(), names.begin(), names.end(),
                      std::back_inserter(unnamed));
  return unnamed;
}

Result<lfs::Manifest> LFSStore::Add(const Context& ctx, lfs::Manifest before,
                                    const archive::LFSObjects& fetched,
                                    const std::string& work_dir) {
  std::map<std::string, lfs::Object> objects;
  for (lfs::Object& object : before.Objects) objects.emplace(object.OID, std::move(object));
  for (const archive::LFSObject& object : fetched.Present) {
    STW_ASSIGN_OR_RETURN(const std::string key,
                         StoredKey(settings::LFSObjectKey(object.OID), options_));
    if (const auto kept = objects.find(object.OID); kept != objects.end()) {
      if (kept->second.Key == key) continue;
      rekeyed_ = true;  // the key before may be named by no manifest any more
    }
    if (const auto known = stored_.find(key); known != stored_.end()) {
      objects.insert_or_assign(object.OID, known->second);
      continue;
    }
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
    if (!options_.EncryptTo.empty()) unlink(path.c_str());
    if (!put) return Fail(Errorf("store LFS object {}: {}", object.OID, put.error()));
    stored_.emplace(key, stored);
    objects.insert_or_assign(object.OID, std::move(stored));
  }
  lfs::Manifest out;
  out.MissingOnServer = fetched.MissingOnServer;
  for (auto& [oid, object] : objects) out.Objects.push_back(std::move(object));
  return out;
}

}  // namespace stw::engine
