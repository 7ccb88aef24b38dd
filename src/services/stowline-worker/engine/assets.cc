// The release assets of a run's repositories. Like metadata they have no
// push time: each repository's releases listing is asked in the run with
// the entity tag kept from its last reading, and only assets not stored
// yet are downloaded.
#include "services/stowline-worker/engine/assets.h"

#include <cstdio>
#include <map>
#include <memory>

#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/engine/chains.h"
#include "services/stowline-worker/engine/encryption.h"
#include "services/stowline-worker/engine/metadata.h"
#include "services/stowline-worker/settings/assets.h"
#include "services/stowline-worker/settings/metadata.h"

namespace stw::engine {

std::vector<size_t> PlanAssets(Plan& plan, const Options& options,
                               const std::vector<state::Repo>& rows, const RowFinder& find_row) {
  return PlanReadings(plan, options, rows, find_row, Companion::kAssets);
}

void ShareReleases(Plan& plan, const Options& options) {
  if (!options.ReleaseAssets || !options.Metadata.Releases) return;
  std::map<std::string_view, Item*> metadata;  // by repository
  for (Item& item : plan.companions) {
    if (item.companion == Companion::kMetadata && item.act == Action::kBackup)
      metadata.emplace(settings::MetadataParent(item.name), &item);
  }
  for (Item& item : plan.companions) {
    if (item.companion != Companion::kAssets || item.act != Action::kBackup) continue;
    const auto both = metadata.find(settings::AssetsParent(item.name));
    if (both == metadata.end()) continue;
    item.releases = both->second->releases = std::make_shared<githubapi::SharedReleases>(2);
  }
}

assets::Job AssetsJob(const Item& item, const Options& options) {
  assets::Job job;
  job.Owner = item.repo.Owner.Login;
  job.Name = item.repo.Name;
  job.Token = item.repo.APIToken;
  job.Releases = item.releases;
  job.MaxSize = options.AssetMaxSize;
  job.KeyOf = [owner = job.Owner, name = job.Name, &options](int64_t release, int64_t asset) {
    return StoredKey(archive::AssetKey(owner, name, release, asset), options);
  };
  if (!options.EncryptTo.empty()) {
    job.Seal = [&to = options.EncryptTo](const Context& ctx,
                                         const std::string& path) -> Result<crypto::FileDigest> {
      STW_ASSIGN_OR_RETURN(const crypto::FileDigest digest, SealFile(ctx, to, path));
      const std::string sealed = path + std::string(archive::kEncryptedSuffix);
      if (std::rename(sealed.c_str(), path.c_str()) != 0)
        return Fail(Errorf("rename the encrypted asset {}", sealed));
      return digest;
    };
  }
  const state::Repo* prev = item.prev;
  if (prev == nullptr || item.code == Code::kForced || DoubtsStored(item.code)) return job;
  // A damaged record only costs reading and downloading everything again.
  if (auto left = assets::Parse(prev->RemoteRefs)) job.Previous = std::move(*left);
  // Stored under another key now (encrypted or no longer): the listing is
  // read, and every asset whose key changed is stored again.
  if (!prev->ArchiveKey.empty() && prev->ArchiveKey != item.key) job.Previous.ETag.clear();
  return job;
}

std::vector<std::string> AssetKeysOf(const state::Repo& row) {
  std::vector<std::string> keys;
  auto manifest = assets::Parse(row.RemoteRefs);
  if (!manifest) return keys;
  for (const assets::Entry& entry : manifest->Entries) keys.push_back(entry.Key);
  return keys;
}

}  // namespace stw::engine
