// The run pipeline: records the planned outcomes, makes archives on a pool of
// workers, stores and records them from a single consumer, prunes, and
// removes superseded and legacy archives.
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/channel/channel.h"
#include "platform/crypto/crypto.h"
#include "platform/githubapi/requests_made.h"
#include "platform/text/strings.h"
#include "platform/workers/workers.h"
#include "services/stowline-worker/engine/assets.h"
#include "services/stowline-worker/engine/encryption.h"
#include "services/stowline-worker/engine/lfs.h"
#include "services/stowline-worker/engine/metadata.h"
#include "services/stowline-worker/engine/plan.h"
#include "services/stowline-worker/engine/research.h"
#include "services/stowline-worker/engine/run_parts.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::engine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A worker's product.
struct Made {
  Item* item = nullptr;
  std::optional<archive::Archive> archive;
  std::optional<metadata::Fetched> fetched;  // a metadata item's reading
  std::optional<assets::Fetched> assets;     // an assets item's reading
  std::string manifest;                      // its manifest to store, when it changed
  Error err;
  TimePoint start;
  nanoseconds duration{0};
};

// A backup run after planning: archives made on the workers, stored and
// recorded on this thread, then removals and the last commits.
class RunRecord {
 public:
  RunRecord(const Engine& engine, const Options& options, Plan& plan)
      : engine_(engine),
        options_(options),
        plan_(plan),
        log_(LoggerOf(engine)),
        recipients_(RecipientsText(options.EncryptTo)),
        batch_(engine),
        recorder_(engine, options, std::move(plan.rows), batch_),
        remover_(engine, plan, recorder_, batch_),
        keeper_(engine, options, recorder_, remover_),
        lfs_store_(*engine.Sink, options) {
    plan.rows.clear();
    if (options.LFS) {
      for (const Item& lfs : plan.companions) {
        if (lfs.companion == Companion::kLFS && lfs.prev != nullptr)
          lfs_store_.Know(LFSManifestOf(*lfs.prev));
      }
    }
  }

  Status Execute(const Context& ctx) {
    recorder_.RecordAll(ctx);
    recorder_.RecordPlanned(ctx, plan_);
    recorder_.ReportDamaged(ctx, plan_);
    if (options_.LegacyCleanup) remover_.Legacy(ctx);
    STW_TRY(Pipeline(ctx));
    remover_.Prune(ctx);
    STW_TRY(FlushUntilSettled(ctx));
    // Once every manifest is recorded, the objects none names any more (they
    // were stored again under a key of another encryption) go.
    if (options_.LFS && !ctx.Err()) {
      remover_.Unneeded(ctx, "", lfs_store_.Unnamed([this] { return recorder_.LFSKeys({}); }));
      STW_TRY(FlushUntilSettled(ctx));
    }
    // A run that failed or was stopped removes no generation.
    if (!keeper_.On() || !recorder_.Clean() || ctx.Err()) return Ok();
    keeper_.Retain(ctx);
    return FlushUntilSettled(ctx);
  }

  Summary TakeSummary() { return recorder_.TakeSummary(plan_); }
  const std::map<std::string, RepoResult>& Archived() const { return recorder_.Archived(); }

 private:
  Made MakeArchive(const Context& ctx, Item& item) const {
    Made made;
    made.item = &item;
    made.start = NowOf(engine_);
    const auto t0 = Clock::now();
    if (item.key_err) {
      made.err = item.key_err;
    } else if (item.companion == Companion::kMetadata) {
      auto fetched = engine_.Metadata(ctx, MetadataJob(engine_, item, options_));
      Status sealed = fetched && fetched->Changed && !options_.EncryptTo.empty()
                          ? EncryptBytes(options_.EncryptTo, fetched->Archive)
                          : Ok();
      if (!fetched) {
        made.err = fetched.error();
      } else if (!sealed) {
        made.err = Errorf("encrypt the metadata archive: {}", sealed.error());
      } else {
        made.fetched = std::move(*fetched);
      }
    } else if (item.companion == Companion::kAssets) {
      assets::Job job = AssetsJob(item, options_);
      if (sink::CapabilityOf<sink::ConcurrentPuts>(*engine_.Sink) != nullptr) {
        job.Store = [&sink = *engine_.Sink](const Context& c,
                                            const assets::Download& download) -> Status {
          const assets::Entry& asset = download.Asset;
          // Moved into a sink on the same file system rather than written again.
          if (auto* adopter = sink::CapabilityOf<sink::Adopter>(sink)) {
            STW_ASSIGN_OR_RETURN(
                const bool moved,
                adopter->Adopt(c, asset.Key, download.Path, asset.StoredSize, asset.StoredSHA256));
            if (moved) return Ok();
          }
          STW_ASSIGN_OR_RETURN(auto file, sink::FileReadStream::Open(download.Path));
          return sink.Put(c, asset.Key, *file, asset.StoredSize, asset.StoredSHA256);
        };
      }
      auto fetched = engine_.Assets(ctx, job);
      if (fetched && fetched->Changed) made.manifest = assets::Format(fetched->Now, false);
      Status sealed = fetched && fetched->Changed && !options_.EncryptTo.empty()
                          ? EncryptBytes(options_.EncryptTo, made.manifest)
                          : Ok();
      if (!fetched) {
        made.err = fetched.error();
      } else if (!sealed) {
        made.err = Errorf("encrypt the assets manifest: {}", sealed.error());
      } else {
        made.assets = std::move(*fetched);
      }
    } else if (auto clone_spec = engine_.Transport(ctx, item.repo); !clone_spec) {
      made.err = clone_spec.error();
    } else {
      const std::string_view format = FormatOf(item, options_);
      const std::optional<archive::Refs> base = IncrementBase(item, format, recipients_);
      auto archive = engine_.Archiver(ctx, SourceOf(item, *clone_spec), format, item.key,
                                      base ? &*base : nullptr);
      Status sealed = archive && !options_.EncryptTo.empty()
                          ? EncryptArchive(ctx, options_.EncryptTo, *archive)
                          : Ok();
      if (!archive) {
        made.err = archive.error();
      } else if (!sealed) {
        made.err = Errorf("encrypt the archive: {}", sealed.error());
      } else {
        made.archive = std::move(*archive);
      }
    }
    made.duration = Clock::now() - t0;
    return made;
  }

  Status Pipeline(const Context& ctx) {
    std::vector<Item*> jobs;
    for (auto& item : plan_.items) {
      if (item.act == Action::kBackup) jobs.push_back(&item);
    }
    const size_t repositories = jobs.size();
    for (auto& companion : plan_.companions) {
      // LFS objects come with their repository's archive.
      if (companion.act == Action::kBackup && companion.companion != Companion::kLFS)
        jobs.push_back(&companion);
    }
    if (jobs.empty()) return Ok();
    if (repositories > 0) {
      log_.Info(ctx, "Backing up repositories",
                {{"count", repositories},
                 {"concurrency", options_.Concurrency},
                 {"format", options_.Format}});
      Tell(engine_, ctx, logging::Level::kInfo,
           fmt::format("Backing up {} repositories", repositories), "");
    }
    const auto count = [&jobs](Companion companion) {
      return static_cast<size_t>(
          std::count_if(jobs.begin(), jobs.end(),
                        [companion](const Item* job) { return job->companion == companion; }));
    };
    const size_t metadata = count(Companion::kMetadata);
    if (const size_t wikis = count(Companion::kWiki); wikis > 0) {
      log_.Info(ctx, "Backing up wikis", {{"count", wikis}, {"concurrency", options_.Concurrency}});
    }
    if (const size_t assets = count(Companion::kAssets); assets > 0) {
      log_.Info(ctx, "Reading release assets",
                {{"count", assets}, {"concurrency", options_.Concurrency}});
    }
    if (metadata > 0) {
      log_.Info(ctx, "Reading metadata",
                {{"count", metadata},
                 {"kinds", options_.Metadata.String()},
                 {"concurrency", options_.Concurrency}});
    }

    // Archives are made on the workers and stored and recorded here, one at
    // a time: every write to the sink and the state comes from this thread.
    auto [worker_ctx, cancel] = WithCancelCause(ctx);
    Channel<Made> products;
    std::jthread makers([&, make_ctx = worker_ctx] {
      RunWorkers(jobs.size(), static_cast<size_t>(options_.Concurrency), [&](size_t i) {
        if (make_ctx.Done()) return;  // after a fatal error, nothing more is made
        products.Send(Background(), MakeArchive(make_ctx, *jobs[i]));
      });
      products.Close();
    });

    Error fatal;
    for (;;) {
      std::optional<Made> product = products.Receive();
      if (!product) break;
      if (fatal || ctx.Err()) continue;  // dropped: its temporary directory goes with it
      Status handled = Handle(ctx, worker_ctx, *product);
      if (handled && batch_.Due(products.Waiting())) handled = Flush(worker_ctx);
      if (!handled) {
        fatal = handled.error();
        cancel(fatal);
      }
    }
    makers.join();
    // What a sink that does not batch stored is durable already: it is
    // recorded however the pipeline ended.
    if (batch_.PutsDurable()) STW_TRY(Flush(ctx));
    if (fatal) {
      FailPending(ctx, fatal);
      return Fail(fatal);
    }
    if (Error ended = ctx.Err()) return Fail(ended);
    return Ok();
  }

  Status Handle(const Context& ctx, const Context& worker_ctx, Made& product) {
    Item& item = *product.item;
    if (product.err) {
      // A reading that failed still made its requests.
      if (const int64_t requests = githubapi::RequestsMadeBy(product.err); requests > 0)
        recorder_.CountRequests(item.companion, requests);
      if (Is(product.err, archive::ErrEmpty)) {
        state::Repo row = recorder_.RowOf(item);
        row.Status = state::kEmpty;
        row.PushedAt = item.repo.PushedAt;
        row.LastAttemptAt = product.start;
        row.LastError.clear();
        recorder_.Finish(ctx, item, row, product.duration, "", 0, 0, {});
        log_.Info(ctx,
                  item.companion == Companion::kWiki ? "Wiki is empty; nothing to archive"
                                                     : "Repository is empty; nothing to archive",
                  {{"repository", item.repo.FullName}});
      } else if (!ctx.Err()) {
        recorder_.Fail(ctx, item, product.start, product.duration, product.err);
      }
      return Ok();
    }
    if (product.fetched) return StoreMetadata(ctx, worker_ctx, product);
    if (product.assets) return StoreAssets(ctx, worker_ctx, product);
    if (!product.archive) {  // a maker's product holds an archive or an error
      recorder_.Fail(ctx, item, product.start, product.duration, Errorf("no archive was made"));
      return Ok();
    }
    archive::Archive archive = std::move(*product.archive);
    if (!archive.MirrorRenewed.empty()) {
      log_.Warn(ctx, "Mirror cloned afresh",
                {{"repository", item.repo.FullName}, {"reason", archive.MirrorRenewed}});
    }
    if (item.recheck && item.code == Code::kForced && SameContent(item, archive)) {
      KeepStored(ctx, item, archive, product);
      if (item.lfs && archive.LFS) return StoreLFS(ctx, worker_ctx, item, archive, product);
      return Ok();
    }
    // Where it goes: nowhere when only refs changed (the chain records them).
    ChainStep step{archive.NothingNew  ? std::string()
                   : archive.Increment ? NextIncrementKey(item)
                                       : item.key,
                   archive.SHA256,
                   archive.Size,
                   std::move(archive.Refs),
                   archive.Increment,
                   DoubtsStored(item.code) && !item.checksum_lost};
    const auto upload_start = Clock::now();
    Status put = Ok();
    if (!step.key.empty()) {
      auto file = sink::FileReadStream::Open(archive.Path);
      if (!file) {
        recorder_.Fail(ctx, item, product.start, product.duration, file.error());
        return Ok();
      }
      put = engine_.Sink->Put(worker_ctx, step.key, **file, archive.Size, archive.SHA256);
    }
    const nanoseconds upload = Clock::now() - upload_start;
    const engine::Phases phases{archive.CloneDuration, archive.PackDuration, upload};
    if (!put) {
      if (Is(put.error(), sink::ErrTooLarge)) {
        state::Repo row = recorder_.RowOf(item);
        row.Status = state::kTooLarge;
        row.PushedAt = item.repo.PushedAt;
        row.LastAttemptAt = product.start;
        row.LastError = put.error().Message();
        recorder_.Finish(ctx, item, row, product.duration + upload, archive.HeadCommit, 0,
                         archive.ClonedBytes, phases);
        log_.Warn(
            ctx,
            "Archive not stored: it is larger than the sink accepts; use BACKUP_SINK=local or BACKUP_SINK=s3 for this account",
            {{"repository", item.repo.FullName},
             {"size_bytes", archive.Size},
             {"error", put.error()}});
        return Ok();
      }
      if (!ctx.Err())
        return Fail(Errorf("store the archive of {}: {}", item.repo.FullName, put.error()));
      return Ok();
    }
    const nanoseconds total = product.duration + upload;
    // From a kept mirror, what its update fetched is the cost of the change.
    const std::string_view stored = archive.NothingNew  ? "Refs changed; the chain records them"
                                    : archive.Increment ? "Increment stored"
                                                        : "Archive stored";
    (archive.FromMirror ? log_.With({{"fetched_bytes", archive.ClonedBytes}}) : log_)
        .Info(ctx, stored,
              {{"repository", item.repo.FullName},
               {"key", step.key},
               {"size_bytes", archive.Size},
               {"duration_ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(total).count()}});
    batch_.Add(Stored{&item, std::move(step), archive.HeadCommit, product.start, total, phases,
                      archive.ClonedBytes, std::move(archive.PullRefs)});
    if (item.lfs && archive.LFS) return StoreLFS(ctx, worker_ctx, item, archive, product);
    return Ok();
  }

  // Whether an archive made again holds what the stored one does, encrypted
  // to the same recipients: the same refs as its chain, or the same digest.
  bool SameContent(const Item& item, const archive::Archive& archive) const {
    const state::Repo& prev = *item.prev;
    if (prev.EncryptedTo != recipients_) return false;
    if (state::ChainHeadsArchive(prev) && !archive.Refs.empty())
      return archive.Refs == prev.Chain.RefsAfter(prev.Chain.Links.size());
    return text::CompareFold(archive.SHA256, prev.ArchiveSHA256) == 0;
  }

  // A forced archive over unchanged content whose stored one passed its
  // check: the stored one stays, and with it every generation before.
  void KeepStored(const Context& ctx, const Item& item, const archive::Archive& archive,
                  const Made& product) {
    state::Repo row = recorder_.RowOf(item);
    row.Status = state::kOK;
    row.LastError.clear();
    row.LastAttemptAt = product.start;
    log_.Info(ctx,
              "Archive made again and checked; its content is unchanged and the stored one "
              "intact, so it is kept",
              {{"repository", item.repo.FullName}, {"key", item.key}});
    recorder_.Finish(ctx, item, row, product.duration, archive.HeadCommit, archive.Size,
                     archive.ClonedBytes,
                     {archive.CloneDuration, archive.PackDuration, nanoseconds(0)});
  }

  // Stores the LFS objects a repository's archive fetched that the sink
  // does not hold yet, then its manifest when that changed; both are
  // recorded with the repository's row.
  Status StoreLFS(const Context& ctx, const Context& worker_ctx, const Item& repository,
                  const archive::Archive& archive, const Made& product) {
    Item& lfs = plan_.companions[*repository.lfs];
    if (lfs.key_err) {
      recorder_.Fail(ctx, lfs, product.start, product.duration, lfs.key_err);
      return Ok();
    }
    const lfs::Manifest before = lfs.prev != nullptr ? LFSManifestOf(*lfs.prev) : lfs::Manifest{};
    auto manifest = lfs_store_.Add(worker_ctx, before, *archive.LFS, archive.WorkDir());
    if (!manifest) {
      if (!ctx.Err()) recorder_.Fail(ctx, lfs, product.start, product.duration, manifest.error());
      return Ok();
    }
    if (manifest->MissingOnServer > 0)
      recorder_.MissingObjects(ctx, lfs, manifest->MissingOnServer);
    lfs.refs = lfs::Format(*manifest);
    const bool stored = lfs.prev != nullptr && lfs.prev->ArchiveKey == lfs.key;
    // A repository without LFS stores no manifest.
    if ((stored && lfs.prev->RemoteRefs == lfs.refs) ||
        (!stored && manifest->Objects.empty() && manifest->MissingOnServer == 0)) {
      recorder_.Unchanged(ctx, lfs, product.start);
      return Ok();
    }
    std::string bytes = lfs.refs;
    if (!options_.EncryptTo.empty()) {
      if (Status sealed = EncryptBytes(options_.EncryptTo, bytes); !sealed) {
        recorder_.Fail(ctx, lfs, product.start, product.duration, sealed.error());
        return Ok();
      }
    }
    const std::string sha256 = crypto::Sha256Hex(bytes);
    const auto size = static_cast<int64_t>(bytes.size());
    sink::StringReadStream stream(std::move(bytes));
    if (Status put = engine_.Sink->Put(worker_ctx, lfs.key, stream, size, sha256); !put) {
      if (!ctx.Err())
        return Fail(
            Errorf("store the LFS manifest of {}: {}", repository.repo.FullName, put.error()));
      return Ok();
    }
    log_.Info(ctx, "Git LFS objects stored",
              {{"repository", repository.repo.FullName},
               {"key", lfs.key},
               {"objects", manifest->Objects.size()}});
    ChainStep step{lfs.key, sha256, size, {}, false, DoubtsStored(lfs.code)};
    batch_.Add(Stored{&lfs, std::move(step), "", product.start, product.duration, {}, 0, ""});
    return Ok();
  }

  // Stores what a metadata item read, when it read anything new.
  Status StoreMetadata(const Context& ctx, const Context& worker_ctx, Made& product) {
    Item& item = *product.item;
    metadata::Fetched& fetched = *product.fetched;
    if (fetched.PreviousSealed) {
      log_.Info(ctx, "Previous metadata archive is encrypted; every listing was read again",
                {{"repository", item.repo.FullName}});
    } else if (!fetched.PreviousUnread.empty()) {
      log_.Warn(ctx, "Previous metadata archive could not be read; every listing was read again",
                {{"repository", item.repo.FullName}, {"reason", fetched.PreviousUnread}});
    }
    recorder_.CountRequests(Companion::kMetadata, fetched.Requests);
    item.refs = metadata::FormatCheckpoints(fetched.Left);
    item.refused = fetched.Refused;
    if (!item.refused.empty()) recorder_.Refused(ctx, item);
    if (fetched.Stopped) {
      item.stopped = fetched.Stopped.Message();
      log_.Error(ctx, "Metadata backup stopped part-way; the next run goes on from there",
                 {{"repository", item.repo.FullName}, {"error", fetched.Stopped}});
    }
    if (!fetched.Changed) {
      recorder_.Unchanged(ctx, item, product.start);
      return Ok();
    }
    const std::string sha256 = crypto::Sha256Hex(fetched.Archive);
    const auto size = static_cast<int64_t>(fetched.Archive.size());
    sink::StringReadStream bytes(std::move(fetched.Archive));
    const auto upload_start = Clock::now();
    if (Status put = engine_.Sink->Put(worker_ctx, item.key, bytes, size, sha256); !put) {
      if (Is(put.error(), sink::ErrTooLarge)) {
        recorder_.Fail(ctx, item, product.start, product.duration, put.error());
        return Ok();
      }
      if (!ctx.Err())
        return Fail(
            Errorf("store the metadata archive of {}: {}", item.repo.FullName, put.error()));
      return Ok();
    }
    const nanoseconds total = product.duration + (Clock::now() - upload_start);
    log_.Info(
        ctx, "Metadata archive stored",
        {{"repository", item.repo.FullName},
         {"key", item.key},
         {"size_bytes", size},
         {"requests", fetched.Requests},
         {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(total).count()}});
    ChainStep step{item.key, sha256, size, {}, false, DoubtsStored(item.code)};
    batch_.Add(Stored{&item, std::move(step), "", product.start, total, {}, 0, ""});
    return Ok();
  }

  // Stores the release assets an assets item downloaded, then its manifest.
  Status StoreAssets(const Context& ctx, const Context& worker_ctx, Made& product) {
    Item& item = *product.item;
    assets::Fetched& fetched = *product.assets;
    recorder_.CountRequests(Companion::kAssets, fetched.Requests);
    for (const assets::Skipped& skipped : fetched.TooLarge)
      recorder_.AssetTooLarge(ctx, item, skipped);
    item.refs = assets::Format(fetched.Now, true);
    if (!fetched.Changed) {
      recorder_.Unchanged(ctx, item, product.start);
      return Ok();
    }
    const auto upload_start = Clock::now();
    int64_t bytes = 0;
    for (const assets::Download& download : fetched.New) {
      const assets::Entry& asset = download.Asset;
      bytes += asset.StoredSize;
      if (download.Stored) continue;  // by its worker
      auto file = sink::FileReadStream::Open(download.Path);
      Status put = file ? engine_.Sink->Put(worker_ctx, asset.Key, **file, asset.StoredSize,
                                            asset.StoredSHA256)
                        : Status(Fail(file.error()));
      if (!put && (Is(put.error(), sink::ErrTooLarge) || !file)) {
        recorder_.Fail(ctx, item, product.start, product.duration,
                       Errorf("store asset {}/{}: {}", asset.Tag, asset.Name, put.error()));
        return Ok();
      }
      if (!put) {
        if (!ctx.Err())
          return Fail(Errorf("store a release asset of {}: {}", item.repo.FullName, put.error()));
        return Ok();
      }
    }
    const std::string sha256 = crypto::Sha256Hex(product.manifest);
    const auto size = static_cast<int64_t>(product.manifest.size());
    sink::StringReadStream manifest(std::move(product.manifest));
    if (Status put = engine_.Sink->Put(worker_ctx, item.key, manifest, size, sha256); !put) {
      if (!ctx.Err())
        return Fail(Errorf("store the assets manifest of {}: {}", item.repo.FullName, put.error()));
      return Ok();
    }
    const nanoseconds total = product.duration + (Clock::now() - upload_start);
    log_.Info(
        ctx, "Release assets stored",
        {{"repository", item.repo.FullName},
         {"key", item.key},
         {"assets", fetched.New.size()},
         {"size_bytes", bytes},
         {"requests", fetched.Requests},
         {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(total).count()}});
    // Assets stored under a new key (encrypted, or no longer) leave the old
    // one behind once the new manifest is recorded.
    std::vector<std::string> unneeded;
    if (item.prev != nullptr) {
      std::set<std::string> kept;
      for (const assets::Entry& entry : fetched.Now.Entries) kept.insert(entry.Key);
      for (std::string& key : AssetKeysOf(*item.prev))
        if (!kept.contains(key)) unneeded.push_back(std::move(key));
    }
    ChainStep step{item.key, sha256, size, {}, false, DoubtsStored(item.code)};
    batch_.Add(
        Stored{&item, std::move(step), "", product.start, total, {}, 0, "", std::move(unneeded)});
    return Ok();
  }

  // Makes the batch durable and records it, its rows in one commit of the
  // state. Then the archives the new ones make obsolete, supersede or
  // replace are removed, which are changes of their own; never while the
  // state may still name them.
  Status Flush(const Context& ctx) {
    if (batch_.Empty()) return Ok();
    const TimePoint now = NowOf(engine_);
    const std::vector<Stored>& puts = batch_.Puts();
    std::vector<std::vector<std::string>> obsolete(puts.size());
    std::vector<std::optional<state::Repo>> rows(puts.size());
    for (size_t i = 0; i < puts.size(); ++i) {
      const Stored& put = puts[i];
      state::Repo row = recorder_.RowOf(*put.item);
      row.Status = state::kOK;
      row.PushedAt = put.item->repo.PushedAt;
      row.LastError = put.item->refused;  // metadata stored without what GitHub refused
      if (!put.item->stopped.empty()) {   // and stored with only what it read
        row.Status = state::kFailed;
        row.LastError = put.item->stopped;
      }
      ExtendChain(row, put.archive, PreviousKeyOf(put.item->key), obsolete[i]);
      obsolete[i].insert(obsolete[i].end(), put.unneeded.begin(), put.unneeded.end());
      if (!put.archive.increment) {  // the row names the chain's full bundle
        row.ArchiveKey = put.item->key;
        row.ArchiveSHA256 = put.archive.sha256;
        row.ArchiveSize = put.archive.size;
      }
      // What a restore makes HEAD: a bundle records HEAD only as a commit.
      const bool repository = put.item->companion == Companion::kNone;
      row.DefaultBranch = repository ? put.item->repo.DefaultBranch : std::string();
      // The heads it carries were listed when it was made.
      row.PullRefs = repository && !put.pull_refs.empty()
                         ? state::PullRefs{put.pull_refs, put.start}
                         : state::PullRefs{};
      row.EncryptedTo = recipients_;
      row.LastAttemptAt = put.start;
      row.LastBackedUpAt = now;
      if (keeper_.On()) {
        if (Status kept = keeper_.Keep(ctx, row, now); !kept) {
          recorder_.Fail(ctx, *put.item, put.start, put.duration,
                         Errorf("keep the archive as a generation: {}", kept.error()));
          continue;
        }
      }
      Keeper::Spare(row, obsolete[i]);
      row = recorder_.Finished(*put.item, std::move(row));
      // Its record goes in the same batch as the archive, so that the sink
      // alone restores what the state is about to record (a change of refs
      // alone stores nothing else).
      STW_TRY(recorder_.Record(ctx, row));
      rows[i] = std::move(row);
    }
    STW_ASSIGN_OR_RETURN(Batch::Durable durable, batch_.Commit(ctx));
    std::vector<bool> recorded(durable.puts.size());
    recorder_.BeginGroup();
    for (size_t i = 0; i < durable.puts.size(); ++i) {
      const Stored& put = durable.puts[i];
      if (!rows[i]) continue;
      recorded[i] = recorder_.Finish(ctx, *put.item, std::move(*rows[i]), put.duration, put.head,
                                     put.archive.size, put.cloned, put.phases);
    }
    for (const auto& removal : durable.removals) recorder_.RecordRemoval(ctx, removal);
    const bool committed = recorder_.EndGroup(ctx);
    for (size_t i = 0; i < durable.puts.size(); ++i) {
      if (!committed || !recorded[i]) continue;  // the state still names the old archives
      remover_.Unneeded(ctx, durable.puts[i].item->repo.FullName, obsolete[i]);
      remover_.Superseded(ctx, *durable.puts[i].item);
    }
    if (options_.LegacyCleanup && !durable.puts.empty()) remover_.Legacy(ctx);
    return Ok();
  }

  // The last flushes. Recording a batch removes the archives its puts
  // supersede or replace, and those removals are a batch of their own; the
  // rounds are bounded so that nothing can keep a run going.
  Status FlushUntilSettled(const Context& ctx) {
    constexpr int kRounds = 3;
    for (int i = 0; i < kRounds; ++i) {
      if (auto flushed = Flush(ctx); !flushed) {
        FailPending(ctx, flushed.error());
        return flushed;
      }
    }
    return Ok();
  }

  // Where the sink keeps the previous generation of key; empty when it
  // keeps none.
  std::string PreviousKeyOf(const std::string& key) const {
    const auto* generations = sink::CapabilityOf<sink::Generations>(*engine_.Sink);
    return generations != nullptr ? generations->PreviousKey(key) : std::string();
  }

  void FailPending(const Context& ctx, const Error& cause) {
    for (const auto& put : batch_.Drop()) {
      recorder_.Fail(ctx, *put.item, put.start, put.duration,
                     Errorf("stored but not made durable: {}", cause));
    }
  }

  const Engine& engine_;
  const Options& options_;
  Plan& plan_;
  logging::Logger log_;
  const std::string recipients_;  // what the state records of the recipients
  Batch batch_;
  Recorder recorder_;
  Remover remover_;
  Keeper keeper_;
  LFSStore lfs_store_;
};

}  // namespace

RunOutcome Engine::Run(const Context& ctx, Options options) const {
  if (options.Concurrency <= 0) options.Concurrency = settings::kDefaultConcurrency;
  if (options.Format.empty()) options.Format = settings::kBundle;
  if (options.PruneAfter <= nanoseconds(0)) options.PruneAfter = settings::kDefaultPruneAfter;
  std::ostringstream discarded;
  if (options.Out == nullptr) options.Out = &discarded;

  RunPhases phases;
  // The state is read while GitHub answers; a listing failure still comes
  // first, and nothing has been changed by then.
  auto t0 = Clock::now();
  auto loading = std::async(std::launch::async, [this, &ctx] {
    const auto start = Clock::now();
    auto rows = State->Load(ctx);
    return std::make_pair(std::move(rows), Clock::now() - start);
  });
  auto listed = Lister(ctx);
  phases.List = Clock::now() - t0;
  auto [rows, load_time] = loading.get();
  phases.LoadState = load_time;
  if (!listed)
    return {std::nullopt, Errorf("list repositories (nothing was changed): {}", listed.error())};
  if (!rows) return {std::nullopt, Errorf("load repository state: {}", rows.error())};
  t0 = Clock::now();
  auto plan = MakePlan(*this, ctx, std::move(*listed), std::move(*rows), options);
  phases.Plan = Clock::now() - t0;
  if (!plan) return {std::nullopt, plan.error()};

  if (options.DryRun) {
    plan->Print(*options.Out, options);
    Summary summary = plan->DryRunSummary();
    summary.Phases = phases;
    return {summary, {}};
  }
  const bool research =
      options.Research && options.Research->Probe && options.Research->SampleEvery > 0;
  if (research) {
    t0 = Clock::now();
    RunProbes(*this, ctx, *plan, *options.Research);
    phases.Probe = Clock::now() - t0;
  }
  t0 = Clock::now();
  RunRecord run(*this, options, *plan);
  const Status executed = run.Execute(ctx);
  phases.BackUp = Clock::now() - t0;
  Summary summary = run.TakeSummary();
  summary.Phases = phases;
  if (auto* recorder = dynamic_cast<ResearchRecorder*>(Telemetry.get());
      recorder && options.Research) {
    recorder->Research(ctx, Samples(*plan, run.Archived()));
  }
  if (!executed) return {summary, executed.error()};
  std::vector<std::string> problems = summary.Problems;
  if (summary.Failed > 0)
    problems.insert(problems.begin(), fmt::format("repositories failed: {}", summary.Failed));
  if (!problems.empty())
    return {summary, Errorf("{}: {}", ErrProblems, fmt::format("{}", fmt::join(problems, "; ")))};
  return {summary, {}};
}

}  // namespace stw::engine
