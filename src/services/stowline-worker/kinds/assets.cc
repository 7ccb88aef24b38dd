/*
 * Backs up release assets as one manifest per repository plus one stored object per asset.
 * Planning picks the items to read and pairs them with metadata items that need the same releases.
 * For each item, Make then reads the releases, downloads what is new and prepares the manifest,
 * and returns a closure that Store finishes later. Store uploads the remaining assets before the
 * manifest and only then adds the row to the batch. The manifest text kept in a row's RemoteRefs
 * feeds the next reading and tells which keys the row owns.
 */
#include "services/stowline-worker/kinds/assets.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "platform/crypto/crypto.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/engine/chains.h"
#include "services/stowline-worker/engine/encryption.h"
#include "services/stowline-worker/engine/run_parts.h"
#include "services/stowline-worker/kinds/readings.h"
#include "services/stowline-worker/settings/assets.h"

namespace stw::kinds {
namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

constexpr Code kAssetsCheck{"assets_check"};

constexpr KindWords kWords{
    .failed = "Release assets backup failed",
    .empty = "Release assets are empty; nothing to archive",
    .missing_kept =
        "Release assets' repository is no longer listed by GitHub; the release assets are retained",
    .missing_none =
        "Release assets' repository is no longer listed by GitHub; no release asset is stored",
    .pruned_moved = "Release assets",
    .pruned =
        "Release assets pruned: their repository has been missing since {} and GitHub answers 404 (BACKUP_PRUNE_DELETED=true)",
    .problem = "release assets failed: {}",
};

// The job of an assets item: its repository, the keys its assets are stored
// under, how they are encrypted, and, unless planning doubts the stored
// manifest or the run is forced, what its last reading stored.
assets::Job JobOf(const Item& item, const Options& options, int64_t max_size) {
  assets::Job job;
  job.Owner = item.repo.Owner.Login;
  job.Name = item.repo.Name;
  job.Token = item.repo.APIToken;
  job.Releases = item.releases;
  job.MaxSize = max_size;
  // Owner and name are copied because the job is moved away from this function, but options is
  // captured by reference, here and in Seal, so it must outlive the job.
  job.KeyOf = [owner = job.Owner, name = job.Name, &options](int64_t release, int64_t asset) {
    return StoredKey(archive::AssetKey(owner, name, release, asset), options);
  };
  if (!options.EncryptTo.empty()) {
    job.Seal = [&to = options.EncryptTo](const Context& ctx,
                                         const std::string& path) -> Result<crypto::FileDigest> {
      STW_ASSIGN_OR_RETURN(const crypto::FileDigest digest, SealFile(ctx, to, path));
      const std::string sealed = path + std::string(archive::kEncryptedSuffix);
      // The sealed copy replaces the plain download under the same path, so whatever later opens
      // that path gets the encrypted bytes. Without the rename the plain file would be uploaded.
      if (std::rename(sealed.c_str(), path.c_str()) != 0)
        return Fail(Errorf("rename the encrypted asset {}", sealed));
      return digest;
    };
  }
  const state::Repo* prev = item.prev;
  // With Previous left empty, the reading has nothing to compare with and starts from scratch: a
  // first backup, a forced run, or a stored manifest in doubt.
  if (prev == nullptr || item.code == Code::kForced || DoubtsStored(item.code)) return job;
  // A damaged record only costs reading and downloading everything again.
  if (auto left = assets::Parse(prev->RemoteRefs)) job.Previous = std::move(*left);
  // Stored under another key now (encrypted or no longer): the listing is
  // read, and every asset whose key changed is stored again.
  if (!prev->ArchiveKey.empty() && prev->ArchiveKey != item.key) job.Previous.ETag.clear();
  return job;
}

// Stores the release assets an assets item downloaded, then its manifest.
Status Store(const Context& ctx, const Context& store, Stowage& stowage, Item& item,
             assets::Fetched& fetched, std::string manifest_bytes, const Making& product) {
  Recorder& recorder = stowage.recorder;
  const logging::Logger& log = stowage.log;
  sink::Sink& sink = *stowage.engine.Sink;
  CompanionCounts& counts = recorder.Counts(*item.kind);
  // Requests and skipped assets are counted before the outcome is known, so an unchanged or
  // failing item still adds its share to the totals.
  counts.Requests += fetched.Requests;
  for (const assets::Skipped& skipped : fetched.TooLarge) {
    ++counts.TooLarge;
    log.Warn(ctx, "Release asset skipped: larger than BACKUP_ASSET_MAX_SIZE",
             {{"repository", item.repo.FullName},
              {"asset", skipped.Tag + "/" + skipped.Name},
              {"size_bytes", skipped.Size},
              {"limit_bytes", static_cast<const Assets&>(*item.kind).MaxSize()}});
  }
  // Set before the Changed test so that an unchanged item also carries the refs of this reading
  // when it is recorded.
  item.refs = assets::Format(fetched.Now, true);
  // An unchanged reading uploads nothing. Make left the manifest text empty in this case, so going
  // on would store an empty manifest.
  if (!fetched.Changed) {
    recorder.Unchanged(ctx, item, product.start);
    return Ok();
  }
  const auto upload_start = Clock::now();
  int64_t bytes = 0;
  // Assets go up before the manifest, so a failed upload never leaves a new manifest naming an
  // asset that did not arrive. Sizes are added before the skip below, so the logged total includes
  // assets already stored during the reading.
  for (const assets::Download& download : fetched.New) {
    const assets::Entry& asset = download.Asset;
    bytes += asset.StoredSize;
    if (download.Stored) continue;  // by its worker
    auto file = sink::FileReadStream::Open(download.Path);
    Status put = file ? sink.Put(store, asset.Key, **file, asset.StoredSize, asset.StoredSHA256)
                      : Status(Fail(file.error()));
    // An asset the sink finds too large, or a download that cannot be opened, fails this item
    // only: the failure is recorded and Ok is returned. The old row's manifest is not replaced,
    // though assets put earlier in the loop stay in the sink.
    if (!put && (Is(put.error(), sink::ErrTooLarge) || !file)) {
      recorder.Fail(ctx, item, product.start, product.duration,
                    Errorf("store asset {}/{}: {}", asset.Tag, asset.Name, put.error()));
      return Ok();
    }
    if (!put) {
      // Any other failed put is returned as an error, unless the run's own context has ended. Then
      // the item is dropped quietly, with neither a failure nor a success recorded. The put itself
      // runs under the separate store context.
      if (!ctx.Err())
        return Fail(Errorf("store a release asset of {}: {}", item.repo.FullName, put.error()));
      return Ok();
    }
  }
  // Digest and size are taken before the bytes are moved into the stream. They describe the
  // manifest as stored, encrypted if the run encrypts.
  const std::string sha256 = crypto::Sha256Hex(manifest_bytes);
  const auto size = static_cast<int64_t>(manifest_bytes.size());
  sink::StringReadStream manifest(std::move(manifest_bytes));
  if (Status put = sink.Put(store, item.key, manifest, size, sha256); !put) {
    if (!ctx.Err())
      return Fail(Errorf("store the assets manifest of {}: {}", item.repo.FullName, put.error()));
    return Ok();
  }
  // Adds making and uploading but not the wait between them: 4 s of making, 10 s waiting and 2 s
  // of upload are logged as 6 s.
  const nanoseconds total = product.duration + (Clock::now() - upload_start);
  log.Info(ctx, "Release assets stored",
           {{"repository", item.repo.FullName},
            {"key", item.key},
            {"assets", fetched.New.size()},
            {"size_bytes", bytes},
            {"requests", fetched.Requests},
            {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(total).count()}});
  // Assets stored under a new key (encrypted, or no longer) leave the old
  // one behind once the new manifest is recorded.
  std::vector<std::string> unneeded;
  // Whatever the previous row named and the new manifest does not is listed as unneeded. If the
  // old row names keys a and b and the new manifest b and c, only a is listed. A previous row that
  // cannot be parsed yields no keys, so nothing is listed for it.
  if (item.prev != nullptr) {
    std::set<std::string> kept;
    for (const assets::Entry& entry : fetched.Now.Entries) kept.insert(entry.Key);
    for (std::string& key : item.kind->KeysOf(*item.prev))
      if (!kept.contains(key)) unneeded.push_back(std::move(key));
  }
  // The step describes the manifest alone, not the assets' bytes. The batch receives a pointer to
  // the item, so the item must stay in place until the batch is done with it.
  ChainStep step{item.key, sha256, size, {}, false, DoubtsStored(item.code)};
  stowage.batch.Add(
      Stored{&item, std::move(step), "", product.start, total, {}, 0, "", std::move(unneeded)});
  return Ok();
}

// One run's worker for this kind. It holds only references, so the engine, the options and the
// kind must outlive it.
class Run final : public KindRun {
 public:
  Run(const Engine& engine, const Options& options, const Assets& kind)
      : engine_(engine), options_(options), kind_(kind) {}

  Made Make(const Context& ctx, Item& item) const override {
    Made made;
    made.item = &item;
    assets::Job job = JobOf(item, options_, kind_.MaxSize());
    // Only a sink that declares concurrent puts gets a Store callback, which lets assets be stored
    // during the reading. For other sinks the assets wait on disk until the stow step uploads
    // them.
    if (sink::CapabilityOf<sink::ConcurrentPuts>(*engine_.Sink) != nullptr) {
      job.Store = [&sink = *engine_.Sink](const Context& c,
                                          const assets::Download& download) -> Status {
        const assets::Entry& asset = download.Asset;
        // Moved into a sink on the same file system rather than written again.
        if (auto* adopter = sink::CapabilityOf<sink::Adopter>(sink)) {
          // A false answer means the file was not taken over, and the ordinary put below handles
          // it. An error is returned at once, without trying the put.
          STW_ASSIGN_OR_RETURN(
              const bool moved,
              adopter->Adopt(c, asset.Key, download.Path, asset.StoredSize, asset.StoredSHA256));
          if (moved) return Ok();
        }
        STW_ASSIGN_OR_RETURN(auto file, sink::FileReadStream::Open(download.Path));
        return sink.Put(c, asset.Key, *file, asset.StoredSize, asset.StoredSHA256);
      };
    }
    auto fetched = kind_.Read(ctx, std::move(job));
    std::string manifest;
    if (fetched && fetched->Changed) manifest = assets::Format(fetched->Now, false);
    // The manifest is encrypted in memory before Store hashes it. A failed or unchanged reading
    // counts as Ok here, so the tests below report a reading error first and blame encryption only
    // when it was tried.
    Status sealed = fetched && fetched->Changed && !options_.EncryptTo.empty()
                        ? EncryptBytes(options_.EncryptTo, manifest)
                        : Ok();
    if (!fetched) {
      made.err = fetched.error();
    } else if (!sealed) {
      made.err = Errorf("encrypt the assets manifest: {}", sealed.error());
    } else {
      // The closure owns the reading and the manifest, since it runs after Make has returned. It
      // can be called only once, because the manifest is moved out of it.
      made.stow = [read = std::move(*fetched), manifest = std::move(manifest)](
                      const Context& c, const Context& store, Stowage& stowage,
                      const Making& product) mutable {
        return Store(c, store, stowage, *product.item, read, std::move(manifest), product);
      };
    }
    return made;
  }

 private:
  const Engine& engine_;
  const Options& options_;
  const Assets& kind_;
};

}  // namespace

std::string_view Assets::RowSuffix() const { return settings::kAssetsSuffix; }
std::string_view Assets::Format() const { return settings::kAssetsFormat; }
const KindWords& Assets::Words() const { return kWords; }

std::vector<size_t> Assets::Plan(const Engine&, const Context&, engine::Plan& plan,
                                 const std::vector<state::Repo>& rows, const RowFinder& find_row,
                                 const Options& options, int64_t) const {
  std::vector<size_t> to_verify =
      PlanReadings(*this,
                   {[](std::string_view owner, std::string_view name) {
                      return archive::AssetsKey(owner, name);
                    },
                    kAssetsCheck, "read with the entity tag kept; unchanged releases cost a 304"},
                   plan, options, rows, find_row);
  // Has to follow PlanReadings, because it searches the plan's companion items for assets items
  // due for backup. It also finds only metadata items that are already in the plan.
  ShareReleases(plan);
  return to_verify;
}

// Lets the metadata and assets items of one repository use a single releases object. Items are
// matched by name without the suffix: "acme/alpha#metadata" and an assets item "acme/alpha#assets"
// both become "acme/alpha". Nothing is shared when there is no metadata kind or it does not read
// releases.
void Assets::ShareReleases(engine::Plan& plan) const {
  if (metadata_ == nullptr || !metadata_->What().Releases) return;
  // The keys are views into the items' own names, so companions must not be resized or renamed
  // while this map is in use.
  std::map<std::string_view, Item*> metadata;  // by repository
  for (Item& item : plan.companions) {
    // Compares addresses, so metadata_ must be the very object registered in the kind list, not an
    // equal one.
    if (item.kind == metadata_ && item.act == Action::kBackup)
      metadata.emplace(
          std::string_view(item.name).substr(0, item.name.size() - metadata_->RowSuffix().size()),
          &item);
  }
  for (Item& item : plan.companions) {
    if (item.kind != this || item.act != Action::kBackup) continue;
    const auto both =
        metadata.find(std::string_view(item.name).substr(0, item.name.size() - RowSuffix().size()));
    if (both == metadata.end()) continue;
    // The 2 matches the two items that receive the object. An item without a partner due for
    // backup keeps its releases unset.
    item.releases = both->second->releases = std::make_shared<githubapi::SharedReleases>(2);
  }
}

std::unique_ptr<KindRun> Assets::Begin(const Engine& engine, const Options& options,
                                       const engine::Plan&) const {
  return std::make_unique<Run>(engine, options, *this);
}

// Lists the asset keys only, not the manifest's own key. A row whose refs cannot be parsed gives
// an empty list rather than an error, so callers cannot tell it from a row without assets.
std::vector<std::string> Assets::KeysOf(const state::Repo& row) const {
  std::vector<std::string> keys;
  auto manifest = assets::Parse(row.RemoteRefs);
  if (!manifest) return keys;
  for (const assets::Entry& entry : manifest->Entries) keys.push_back(entry.Key);
  return keys;
}

void Assets::LogStart(const Context& ctx, const logging::Logger& log, size_t count,
                      const Options& options) const {
  log.Info(ctx, "Reading release assets", {{"count", count}, {"concurrency", options.Concurrency}});
}

// Speaks of reading rather than storing, since whether anything changed is known only after the
// releases have been read.
void Assets::Print(std::ostream& out, const CompanionCounts& a) const {
  fmt::print(out, "Release assets: {} to read, {} withheld, {} missing, {} to prune.\n", a.ToBackUp,
             a.Withheld, a.Missing, a.Pruned);
}

void Assets::LogFinished(const Context& ctx, const logging::Logger& log,
                         const CompanionCounts& a) const {
  // too_large counts assets, not repositories: one repository with three oversized assets adds 3.
  log.Info(ctx, "Release assets finished",
           {{"in_scope", a.InScope},
            {"backed_up", a.BackedUp},
            {"unchanged", a.Unchanged},
            {"too_large", a.TooLarge},
            {"failed", a.Failed},
            {"withheld", a.Withheld},
            {"missing", a.Missing},
            {"newly_missing", a.NewlyMissing},
            {"pruned", a.Pruned},
            {"requests", a.Requests}});
}

}  // namespace stw::kinds
