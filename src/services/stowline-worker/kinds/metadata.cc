// The metadata of a run's repositories. It has no push time: each one is
// read in the run, where the entity tags kept from its previous reading make
// an unchanged listing a 304, and only what changed is read and merged into
// the previous archive.
#include "services/stowline-worker/kinds/metadata.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "platform/crypto/crypto.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/engine/chains.h"
#include "services/stowline-worker/engine/encryption.h"
#include "services/stowline-worker/engine/run_parts.h"
#include "services/stowline-worker/kinds/readings.h"
#include "services/stowline-worker/settings/metadata.h"

namespace stw::kinds {
namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

constexpr Code kMetadataCheck{"metadata_check"};

constexpr KindWords kWords{
    .failed = "Metadata backup failed",
    .empty = "Metadata is empty; nothing to archive",
    .missing_kept =
        "Metadata's repository is no longer listed by GitHub; the metadata archive is retained",
    .missing_none =
        "Metadata's repository is no longer listed by GitHub; no metadata archive is stored",
    .pruned_moved = "Metadata archive",
    .pruned =
        "Metadata archive pruned: its repository has been missing since {} and GitHub answers 404 (BACKUP_PRUNE_DELETED=true)",
    .problem = "metadata failed: {}",
};

// The job of a metadata item: its repository, the kinds asked for, and,
// unless planning doubts the stored archive, where the previous reading
// left each listing and how to read that archive back.
metadata::Job JobOf(const Engine& engine, const Item& item, const settings::MetadataKinds& what) {
  metadata::Job job;
  job.Owner = item.repo.Owner.Login;
  job.Name = item.repo.Name;
  job.Kinds = what;
  job.Token = item.repo.APIToken;
  // The reading of the releases that this item may share with its repository's assets item.
  job.Releases = item.releases;
  const state::Repo* prev = item.prev;
  // A forced run, or one that doubts the stored archive or stores it under
  // another key now (encrypted or no longer), reads everything.
  if (prev == nullptr || prev->ArchiveKey.empty() || item.code == Code::kForced ||
      DoubtsStored(item.code) || prev->ArchiveKey != item.key)
    return job;
  // Damaged checkpoints only cost reading every listing again.
  if (auto left = metadata::ParseCheckpoints(prev->RemoteRefs)) job.Left = std::move(*left);
  if (!prev->EncryptedTo.empty()) {
    // Unchanged listings still cost a 304 each; a changed one is read whole.
    job.Previous = [](const Context&) -> Result<std::string> {
      // A fixed error, so the sink is not asked for an archive that cannot be merged into while
      // sealed.
      return Fail(Errorf("{}", metadata::ErrPreviousSealed));
    };
    return job;
  }
  // The callback is called later, during the reading, so it keeps its own copy of the row and of
  // the sink's pointer rather than references to this function's locals.
  job.Previous = [sink = engine.Sink, row = *prev](const Context& ctx) {
    return ReadStored(ctx, *sink, row);
  };
  return job;
}

// Stores what a metadata item read, when it read anything new.
Status Store(const Context& ctx, const Context& store, Stowage& stowage, Item& item,
             metadata::Fetched& fetched, TimePoint start, nanoseconds duration) {
  // The steps up to the Changed test apply to each reading that came back, so requests,
  // checkpoints and refusals are noted even when there is nothing to store.
  Recorder& recorder = stowage.recorder;
  const logging::Logger& log = stowage.log;
  if (fetched.PreviousSealed) {
    log.Info(ctx, "Previous metadata archive is encrypted; every listing was read again",
             {{"repository", item.repo.FullName}});
  } else if (!fetched.PreviousUnread.empty()) {
    log.Warn(ctx, "Previous metadata archive could not be read; every listing was read again",
             {{"repository", item.repo.FullName}, {"reason", fetched.PreviousUnread}});
  }
  recorder.Counts(*item.kind).Requests += fetched.Requests;
  item.refs = metadata::FormatCheckpoints(fetched.Left);
  item.refused = fetched.Refused;
  // Said once per run: the token lacks the same permission everywhere.
  if (!item.refused.empty() && recorder.FirstTime("metadata refused")) {
    log.Warn(
        ctx,
        "Metadata not permitted: GitHub refused a listing to this token; what it refused keeps its previous content",
        {{"repository", item.repo.FullName}, {"github", item.refused}});
  }
  if (fetched.Stopped) {
    // Not an early return: what was read before the stop still goes on to be stored, with the
    // checkpoints that let the next run continue.
    item.stopped = fetched.Stopped.Message();
    log.Error(ctx, "Metadata backup stopped part-way; the next run goes on from there",
              {{"repository", item.repo.FullName}, {"error", fetched.Stopped}});
  }
  if (!fetched.Changed) {
    recorder.Unchanged(ctx, item, start);
    return Ok();
  }
  // Make has sealed the archive by now if it is to be encrypted, so digest and size describe the
  // stored bytes. Both are taken before the move below gives the string away.
  const std::string sha256 = crypto::Sha256Hex(fetched.Archive);
  const auto size = static_cast<int64_t>(fetched.Archive.size());
  sink::StringReadStream bytes(std::move(fetched.Archive));
  const auto upload_start = Clock::now();
  if (Status put = stowage.engine.Sink->Put(store, item.key, bytes, size, sha256); !put) {
    // An archive too big for the sink is this item's failure alone. Other put errors are returned
    // to the caller, except once ctx has ended, when nothing is recorded and Ok is returned.
    if (Is(put.error(), sink::ErrTooLarge)) {
      recorder.Fail(ctx, item, start, duration, put.error());
      return Ok();
    }
    if (!ctx.Err())
      return Fail(Errorf("store the metadata archive of {}: {}", item.repo.FullName, put.error()));
    return Ok();
  }
  // The duration passed in covers the making only, so the upload is added: 4 s of making and 1 s
  // of upload are logged as 5000 ms.
  const nanoseconds total = duration + (Clock::now() - upload_start);
  log.Info(ctx, "Metadata archive stored",
           {{"repository", item.repo.FullName},
            {"key", item.key},
            {"size_bytes", size},
            {"requests", fetched.Requests},
            {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(total).count()}});
  ChainStep step{item.key, sha256, size, {}, false, DoubtsStored(item.code)};
  stowage.batch.Add(Stored{&item, std::move(step), "", start, total, {}, 0, ""});
  return Ok();
}

// Splits the work on a metadata item in two: Make reads and, if asked, encrypts, and the stow
// callback it leaves in Made later puts and records the result through Store. It holds references,
// so the engine, the options and the kind must outlive it.
class Run final : public KindRun {
 public:
  Run(const Engine& engine, const Options& options, const Metadata& kind)
      : engine_(engine), options_(options), kind_(kind) {}

  Made Make(const Context& ctx, Item& item) const override {
    Made made;
    made.item = &item;
    auto fetched = kind_.Read(ctx, JobOf(engine_, item, kind_.What()));
    // The tests run left to right: fetched must hold before it is dereferenced, and an unchanged
    // reading has no new archive to seal. In those cases sealed is Ok and the branches below
    // decide on fetched alone.
    Status sealed = fetched && fetched->Changed && !options_.EncryptTo.empty()
                        ? EncryptBytes(options_.EncryptTo, fetched->Archive)
                        : Ok();
    if (!fetched) {
      made.err = fetched.error();
    } else if (!sealed) {
      made.err = Errorf("encrypt the metadata archive: {}", sealed.error());
    } else {
      // The reading is moved into the callback, which is mutable because Store moves the archive
      // out of it; it is therefore good for one call.
      made.stow = [read = std::move(*fetched)](const Context& c, const Context& store,
                                               Stowage& stowage, const Making& product) mutable {
        return Store(c, store, stowage, *product.item, read, product.start, product.duration);
      };
    }
    return made;
  }

 private:
  const Engine& engine_;
  const Options& options_;
  const Metadata& kind_;
};

}  // namespace

std::string_view Metadata::RowSuffix() const { return settings::kMetadataSuffix; }
std::string_view Metadata::Format() const { return settings::kMetadataFormat; }
const KindWords& Metadata::Words() const { return kWords; }

std::vector<size_t> Metadata::Plan(const Engine&, const Context&, engine::Plan& plan,
                                   const std::vector<state::Repo>& rows, const RowFinder& find_row,
                                   const Options& options, int64_t) const {
  // PlanReadings does the planning; this hands it what is particular to metadata: how to build the
  // key, and the code and reason for an item that is to be read.
  return PlanReadings(
      *this,
      {[](std::string_view owner, std::string_view name) {
         return archive::MetadataKey(owner, name);
       },
       kMetadataCheck, "read with the entity tags kept; an unchanged listing costs a 304"},
      plan, options, rows, find_row);
}

std::unique_ptr<KindRun> Metadata::Begin(const Engine& engine, const Options& options,
                                         const engine::Plan&) const {
  // The plan is not needed: each item is read from its own row, with no store of shared objects to
  // seed as LFS has.
  return std::make_unique<Run>(engine, options, *this);
}

void Metadata::LogStart(const Context& ctx, const logging::Logger& log, size_t count,
                        const Options& options) const {
  log.Info(ctx, "Reading metadata",
           {{"count", count}, {"kinds", what_.String()}, {"concurrency", options.Concurrency}});
}

void Metadata::Print(std::ostream& out, const CompanionCounts& m) const {
  // No count of unchanged ones is printed, because that is known only once the listings are read
  // in the run.
  fmt::print(out, "Metadata ({}): {} to read, {} withheld, {} missing, {} to prune.\n",
             what_.String(), m.ToBackUp, m.Withheld, m.Missing, m.Pruned);
}

void Metadata::LogFinished(const Context& ctx, const logging::Logger& log,
                           const CompanionCounts& m) const {
  log.Info(ctx, "Metadata finished",
           {{"in_scope", m.InScope},
            {"backed_up", m.BackedUp},
            {"unchanged", m.Unchanged},
            {"not_permitted", m.NotPermitted},
            {"failed", m.Failed},
            {"withheld", m.Withheld},
            {"missing", m.Missing},
            {"newly_missing", m.NewlyMissing},
            {"pruned", m.Pruned},
            {"requests", m.Requests}});
}

}  // namespace stw::kinds
