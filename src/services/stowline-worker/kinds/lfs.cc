// The Git LFS objects of a run's repositories: fetched with each archive made
// (in the clone or the kept mirror), each object stored once for every
// repository under its id, and a manifest per repository of every object its
// history referenced.
#include "services/stowline-worker/kinds/lfs.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "platform/crypto/crypto.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/engine/chains.h"
#include "services/stowline-worker/engine/encryption.h"
#include "services/stowline-worker/engine/run_parts.h"
#include "services/stowline-worker/kinds/lfs_store.h"
#include "services/stowline-worker/settings/gist.h"
#include "services/stowline-worker/settings/lfs.h"

namespace stw::kinds {
namespace {

using namespace engine;

// The first two replace the code on a repository's own item when Plan turns its skip into a
// backup; the third marks the LFS item of a repository that is being backed up.
constexpr Code kLFSUnfetched{"lfs_unfetched"};
constexpr Code kLFSMissing{"lfs_missing"};
constexpr Code kLFSWithRepository{"lfs_with_repository"};

constexpr KindWords kWords{
    .failed = "Git LFS backup failed",
    .empty = "Git LFS objects are empty; nothing to archive",
    .missing_kept =
        "Git LFS objects' repository is no longer listed by GitHub; its LFS objects are retained",
    .missing_none =
        "Git LFS objects' repository is no longer listed by GitHub; none of its LFS objects is stored",
    .pruned_moved = "Git LFS objects",
    .pruned =
        "Git LFS objects pruned: their repository has been missing since {} and GitHub answers 404 (BACKUP_PRUNE_DELETED=true); objects other repositories reference are kept",
    .problem = "Git LFS failed: {}",
};

// One run's LFS work. The store is shared by its calls: what one repository's WithArchive puts,
// the next one's finds there, and Settle asks it at the end which keys were left behind. It refers
// to the sink and the options, so both must outlive the run.
class Run final : public KindRun {
 public:
  Run(const Engine& engine, const Options& options, const engine::Plan& plan, const Kind& kind)
      : kind_(kind), store_(*engine.Sink, options) {
    // Seeding from the earlier manifests before the first archive arrives lets an object two
    // repositories share be put once: if A's row names it, B's archive only adds it to B's
    // manifest. Companions of other kinds are passed over, as their rows hold other text.
    for (const Item& lfs : plan.companions) {
      if (lfs.kind == &kind && lfs.prev != nullptr) store_.Know(LFSManifestOf(*lfs.prev));
    }
  }

  // Stores the LFS objects a repository's archive fetched that the sink does
  // not hold yet, then its manifest when that changed; both are recorded
  // with the repository's row.
  Status WithArchive(const Context& ctx, const Context& worker_ctx, Stowage& stowage, Item& lfs,
                     const archive::Archive& archive, const Made& product) override {
    if (!archive.LFS) return Ok();
    Recorder& recorder = stowage.recorder;
    const Options& options = stowage.options;
    // Plan only keeps the error of a key it could not make; it is recorded here, before anything
    // is stored.
    if (lfs.key_err) {
      recorder.Fail(ctx, lfs, product.start, product.duration, lfs.key_err);
      return Ok();
    }
    const lfs::Manifest before = lfs.prev != nullptr ? LFSManifestOf(*lfs.prev) : lfs::Manifest{};
    // New objects go to the sink before the manifest does, so a manifest is not stored when the
    // put of an object it would add failed. Such a failure is recorded against this repository and
    // Ok is returned; once ctx has ended, nothing is recorded.
    auto manifest = store_.Add(worker_ctx, before, *archive.LFS, archive.WorkDir());
    if (!manifest) {
      if (!ctx.Err()) recorder.Fail(ctx, lfs, product.start, product.duration, manifest.error());
      return Ok();
    }
    // The count is also part of the manifest text, from which the next Plan reads it to ask for
    // another fetch.
    if (manifest->MissingOnServer > 0) {
      recorder.Counts(kind_).MissingObjects += manifest->MissingOnServer;
      stowage.log.Warn(ctx, "Git LFS objects missing on the server: their pointers have no content",
                       {{"repository", lfs.repo.FullName}, {"count", manifest->MissingOnServer}});
    }
    lfs.refs = lfs::Format(*manifest);
    // Same key and same text means nothing to store. When encryption was turned on or off the key
    // differs, so an unchanged manifest with objects is put again under the new key.
    const bool stored = lfs.prev != nullptr && lfs.prev->ArchiveKey == lfs.key;
    // A repository without LFS stores no manifest.
    if ((stored && lfs.prev->RemoteRefs == lfs.refs) ||
        (!stored && manifest->Objects.empty() && manifest->MissingOnServer == 0)) {
      recorder.Unchanged(ctx, lfs, product.start);
      return Ok();
    }
    // A copy is sealed, so lfs.refs stays plaintext and can be compared and parsed by later runs.
    std::string bytes = lfs.refs;
    if (!options.EncryptTo.empty()) {
      if (Status sealed = EncryptBytes(options.EncryptTo, bytes); !sealed) {
        recorder.Fail(ctx, lfs, product.start, product.duration, sealed.error());
        return Ok();
      }
    }
    // Taken after sealing, because the put checks the bytes as stored, and before the move below
    // gives them away.
    const std::string sha256 = crypto::Sha256Hex(bytes);
    const auto size = static_cast<int64_t>(bytes.size());
    sink::StringReadStream stream(std::move(bytes));
    if (Status put = stowage.engine.Sink->Put(worker_ctx, lfs.key, stream, size, sha256); !put) {
      // Unlike a failed object, a manifest that cannot be put is returned as an error of the call
      // itself.
      if (!ctx.Err())
        return Fail(
            Errorf("store the LFS manifest of {}: {}", product.item->repo.FullName, put.error()));
      return Ok();
    }
    stowage.log.Info(ctx, "Git LFS objects stored",
                     {{"repository", product.item->repo.FullName},
                      {"key", lfs.key},
                      {"objects", manifest->Objects.size()}});
    ChainStep step{lfs.key, sha256, size, {}, false, DoubtsStored(lfs.code)};
    stowage.batch.Add(
        Stored{&lfs, std::move(step), "", product.start, product.duration, {}, 0, ""});
    return Ok();
  }

  // Once every manifest is recorded, the objects none names any more (they
  // were stored again under a key of another encryption) go.
  Status Settle(const Context& ctx, Stowage& stowage) override {
    // The keys still named are gathered inside the callback, so Unnamed pays for that only when an
    // object was stored again under another key.
    stowage.remover.Unneeded(ctx, "",
                             store_.Unnamed([&] { return stowage.recorder.KeysNamed(kind_, {}); }));
    return Ok();
  }

 private:
  const Kind& kind_;
  LFSStore store_;
};

}  // namespace

std::string_view LFS::RowSuffix() const { return settings::kLFSSuffix; }
std::string_view LFS::Format() const { return settings::kLFSFormat; }
const KindWords& LFS::Words() const { return kWords; }

// Adds one LFS item for each repository that is neither disabled nor a gist, and returns the
// positions in plan.companions of those whose row names a stored manifest. It can also change the
// repository's own item, so the repositories' actions have to be settled before this runs.
std::vector<size_t> LFS::Plan(const Engine&, const Context&, engine::Plan& plan,
                              const std::vector<state::Repo>& rows, const RowFinder& find_row,
                              const Options& options, int64_t) const {
  std::vector<size_t> to_verify;
  for (Item& item : plan.items) {
    if (item.repo.Disabled || settings::IsGistName(item.name)) continue;
    Item& lfs = plan.companions.emplace_back();
    // An index, not a pointer: companions grows with each round and may move its items.
    item.with_archive = plan.companions.size() - 1;
    lfs.kind = this;
    lfs.repo = item.repo;
    lfs.repo.FullName += settings::kLFSSuffix;
    lfs.name = item.name + std::string(settings::kLFSSuffix);
    if (auto key =
            StoredKey(archive::LFSManifestKey(item.repo.Owner.Login, item.repo.Name), options)) {
      lfs.key = std::move(*key);
    } else {
      lfs.key_err = key.error();
    }
    // This points into rows, which must stay in place as long as the plan is used.
    if (const std::optional<size_t> row = find_row(lfs.name)) lfs.prev = &rows[*row];
    // Objects never fetched, or not stored by the last attempt, are fetched
    // with an archive made for them; so are those the server did not have
    // last time, which it may have again.
    if (item.act == Action::kSkip && item.code == Code::kUnchanged) {
      // For example, a row with two objects missing turns an unchanged repository's skip into a
      // backup coded lfs_missing; skips for other reasons are left as they are.
      if (lfs.prev == nullptr || lfs.prev->Status == state::kFailed) {
        item.act = Action::kBackup;
        item.code = kLFSUnfetched;
        item.reason = "its Git LFS objects were never fetched";
      } else if (lfs::MissingOnServerOf(lfs.prev->RemoteRefs) > 0) {
        item.act = Action::kBackup;
        item.code = kLFSMissing;
        item.reason = "Git LFS objects were missing on the server when last fetched";
      }
    }
    // Copied only now, after the block above may have turned the skip into a backup, so both items
    // agree on the action.
    lfs.act = item.act;
    lfs.code = item.act == Action::kBackup ? kLFSWithRepository : item.code;
    lfs.reason = item.act == Action::kBackup ? "fetched with its repository's archive"
                 : item.act == Action::kSkip ? "its repository is unchanged"
                                             : item.reason;
    // A row without a key has no stored manifest to verify.
    if (lfs.prev != nullptr && !lfs.prev->ArchiveKey.empty())
      to_verify.push_back(plan.companions.size() - 1);
  }
  return to_verify;
}

std::unique_ptr<KindRun> LFS::Begin(const Engine& engine, const Options& options,
                                    const engine::Plan& plan) const {
  return std::make_unique<Run>(engine, options, plan, *this);
}

std::vector<std::string> LFS::KeysOf(const state::Repo& row) const {
  std::vector<std::string> keys;
  for (lfs::Object& object : LFSManifestOf(row).Objects) keys.push_back(std::move(object.Key));
  return keys;
}

void LFS::Print(std::ostream& out, const CompanionCounts& l) const {
  fmt::print(
      out,
      "Git LFS: {} to fetch with their repositories, {} unchanged, {} withheld, {} missing, {} to prune.\n",
      l.ToBackUp, l.Unchanged, l.Withheld, l.Missing, l.Pruned);
}

void LFS::LogFinished(const Context& ctx, const logging::Logger& log,
                      const CompanionCounts& l) const {
  log.Info(ctx, "Git LFS finished",
           {{"in_scope", l.InScope},
            {"backed_up", l.BackedUp},
            {"unchanged", l.Unchanged},
            {"failed", l.Failed},
            {"withheld", l.Withheld},
            {"missing", l.Missing},
            {"newly_missing", l.NewlyMissing},
            {"pruned", l.Pruned},
            {"objects_missing_on_server", l.MissingObjects}});
}

}  // namespace stw::kinds
