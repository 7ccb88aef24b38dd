// The pieces of a backup run after planning (private to the engine): the
// recorder of outcomes, the batch of changes not yet durable, and the
// removal of archives. run.cc drives them.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "services/stowline-worker/engine/chains.h"
#include "services/stowline-worker/engine/engine.h"
#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/engine/plan.h"

namespace stw::engine {

// Passes a line to the run's telemetry, when it has one.
void Tell(const Engine& engine, const Context& ctx, logging::Level level,
          const std::string& message, const std::string& repository);

enum class RemovalKind { kLegacy, kPruned, kSuperseded, kUnneeded, kCollected };

struct Removal {
  std::string key;
  RemovalKind kind;
  std::string repo;  // key name; only for pruning
  // Only for pruning the archive of a repository that moved: where to.
  std::string moved{};
};

// An archive stored but not yet recorded.
struct Stored {
  Item* item;
  ChainStep archive;  // what was stored, and under which key
  std::string head;
  TimePoint start;
  nanoseconds duration;
  engine::Phases phases;
  int64_t cloned;
  std::string pull_refs;  // the fingerprint of the heads it carries; empty: none kept
  // Keys of the archive before that this one no longer names (release
  // assets stored under a new key): removed once it is recorded.
  std::vector<std::string> unneeded{};
};

class Batch;

// The records the sink keeps of the state's rows beside their archives
// (state/record.h), with a sink that lists its keys: one that cannot would
// never find them again. A record is stored before the state commits its
// row, in the batch of the archives it describes.
class Records {
 public:
  Records(const Engine& engine, const Options& options, Batch& batch);

  bool On() const { return lister_ != nullptr; }
  // Stores the record of row, which names an archive, sealed when the run
  // encrypts; it joins the batch.
  stw::Status Write(const Context& ctx, const state::Repo& row);
  // Whether every row the sink's state had before records were kept has
  // one: the marker is stored.
  stw::Result<bool> Started(const Context& ctx) const;
  // The record keys the sink holds.
  stw::Result<std::set<std::string>> Stored(const Context& ctx) const;
  stw::Status MarkStarted(const Context& ctx);

 private:
  const Engine& engine_;
  const Options& options_;
  Batch& batch_;
  sink::Lister* lister_;  // null: no records
};

// The state rows, outcomes and counters of a run. Every write to the state
// store goes through here, from the run's single consumer.
class Recorder {
 public:
  // rows: planning's, in key-name order; the plan's items point into them,
  // so they are kept as they are (moving the vector keeps every element).
  Recorder(const Engine& engine, const Options& options, std::vector<state::Repo> rows,
           Batch& batch);

  // The row an item starts from: its current row, or the one planning saw.
  state::Repo RowOf(const Item& item) const;
  // Whether the row was saved (in a group: saved, and kept if the group
  // commits). A row whose record changed has it stored first.
  bool Save(const Context& ctx, const state::Repo& row);
  // The row Finish saves for an item.
  state::Repo Finished(const Item& item, state::Repo row) const;
  // Stores the record of a row about to be saved, unless the sink holds
  // one alike (the row's before, or the one this run stored); the save
  // then stores none.
  stw::Status Record(const Context& ctx, const state::Repo& row);
  // Whether the sink keeps records: a row's goes with its archive.
  bool Records() const { return records_.On(); }
  // The first run that keeps records stores the record of every row with
  // an archive the sink holds none of (records only, no archive), then the
  // marker; later runs only look for the marker.
  void RecordAll(const Context& ctx);
  // The rows saved from BeginGroup to EndGroup are committed together; false
  // when they could not be, and then none of them is recorded. A group the
  // store cannot begin leaves every save to commit on its own.
  void BeginGroup();
  bool EndGroup(const Context& ctx);
  // Records the outcome of an item that was attempted; whether its row was
  // saved.
  bool Finish(const Context& ctx, const Item& item, state::Repo row, nanoseconds duration,
              const std::string& head, int64_t size, int64_t cloned, engine::Phases phases);
  void Fail(const Context& ctx, const Item& item, TimePoint start, nanoseconds duration,
            const Error& err);
  // The outcomes planning already decided: unchanged, withheld, deferred,
  // newly missing.
  void RecordPlanned(const Context& ctx, const Plan& plan);
  void RecordPlannedCompanions(const Context& ctx, const Plan& plan, TimePoint now);
  // Records a kind's item that read nothing new; its row changes only when
  // where its listings were left or GitHub's refusal did.
  void Unchanged(const Context& ctx, const Item& item, TimePoint start);
  // The counters of a kind, for what only the kind counts.
  CompanionCounts& Counts(const Kind& kind);
  // Whether this is the first time in the run that what is asked about:
  // what is said once per run is said then.
  bool FirstTime(std::string_view what);
  // Records a repository or a kind's row GitHub stopped listing, and says so.
  void MarkMissing(const Context& ctx, const Plan& plan, const state::Repo& missing, TimePoint now);
  void ReportDamaged(const Context& ctx, const Plan& plan);
  void RecordRemoval(const Context& ctx, const Removal& removal);
  void AddProblem(std::string problem) { summary_.Problems.push_back(std::move(problem)); }
  // Whether nothing has failed so far: no item, no state write, no problem.
  bool Clean() const;
  // The current rows that keep generations, in key-name order.
  std::vector<state::Repo> RowsWithGenerations() const;
  // The rows as planning saw them, and every current row, in key-name order.
  std::span<const state::Repo> Loaded() const { return loaded_; }
  // Where every current row is, in key-name order; valid until the next save.
  std::vector<const state::Repo*> CurrentRows() const;
  // The keys the current rows of kind name (Kind::KeysOf), but for those of
  // the rows named in except.
  std::set<std::string> KeysNamed(const Kind& kind, const std::set<std::string>& except) const;

  // Whether a state row of another repository records key.
  bool RecordedByOther(const std::string& key, const std::string& name) const;
  // The run's summary; the outcomes move into it, so it is taken once.
  Summary TakeSummary(const Plan& plan);
  const std::map<std::string, RepoResult>& Archived() const { return archived_; }

 private:
  const Engine& engine_;
  const Options& options_;
  logging::Logger log_;
  // The current row of a key name, or null.
  const state::Repo* Find(std::string_view name) const;
  // Visits every current row in key-name order.
  template <typename Visit>
  void ForEachRow(Visit visit) const;
  // Counts and logs a row the state did not take.
  void NotRecorded(const Context& ctx, const std::string& repository, const Error& err);

  engine::Records records_;
  // Rows whose record this run stored before saving them.
  std::map<std::string, state::Repo, std::less<>> in_sink_;
  const std::vector<state::Repo> loaded_;  // as planning saw them, in key-name order
  std::map<std::string, state::Repo, std::less<>> saved_;  // saved by this run, by key name
  std::map<std::string, RepoResult> archived_;
  std::map<std::string, std::string> outcomes_;
  Summary summary_;
  // The rows saved in the open group, with the row each name had before it
  // (none: the run had not saved one), to go back to if the group fails.
  struct Grouped {
    std::string display_name;
    std::optional<state::Repo> before;
  };
  bool grouped_ = false;
  std::map<std::string, Grouped, std::less<>> group_;
  // Every item that failed, of whatever kind: each outcome goes through
  // Finish, so no kind can be left out of Clean.
  int failed_ = 0;
  int state_errors_ = 0;
  std::set<std::string, std::less<>> said_;
};

// The puts and removals since the last commit. A batching sink makes them
// durable together. Other sinks make each put durable on its own, and the
// batch only gathers puts made one after another so that their rows are
// recorded in one commit of the state.
class Batch {
 public:
  explicit Batch(const Engine& engine);

  void Add(Stored put);
  void Add(Removal removal);
  // A record stored beside the archives.
  void AddRecord(std::string key) { records_.push_back(std::move(key)); }
  bool Empty() const { return puts_.empty() && removals_.empty() && records_.empty(); }
  // The puts not yet committed.
  const std::vector<Stored>& Puts() const { return puts_; }
  // Whether to commit and record the batch now; more: another product waits
  // to be stored.
  bool Due(bool more) const;
  // Whether every put is durable once made: the sink does not batch.
  bool PutsDurable() const { return batched_ == nullptr; }

  struct Durable {
    std::vector<Stored> puts;
    std::vector<Removal> removals;
  };
  // Commits a batching sink's changes; hands them over for recording.
  stw::Result<Durable> Commit(const Context& ctx);
  // The puts that will never become durable; the batch is emptied.
  std::vector<Stored> Drop();

 private:
  std::string Message() const;

  const Engine& engine_;
  sink::Batched* batched_;
  size_t size_;
  std::chrono::steady_clock::time_point first_put_;  // of the puts not yet committed
  std::vector<Stored> puts_;
  std::vector<Removal> removals_;
  std::vector<std::string> records_;
};

// Deletes superseded, legacy and pruned archives; each deletion joins the
// batch and is recorded once it is durable.
class Remover {
 public:
  Remover(const Engine& engine, Plan& plan, Recorder& recorder, Batch& batch);

  // The archive an item's new one replaces (a renamed repository, another
  // format).
  void Superseded(const Context& ctx, const Item& item);
  // Single-owner archives of the old naming, once every archive that
  // replaces them is stored.
  void Legacy(const Context& ctx);
  void Prune(const Context& ctx);
  // Archives no generation needs any more: increments of a chain gone, the
  // full archive before a chain's first increment.
  void Unneeded(const Context& ctx, const std::string& repository,
                const std::vector<std::string>& keys);

 private:
  const Engine& engine_;
  Plan& plan_;
  Recorder& recorder_;
  Batch& batch_;
  logging::Logger log_;
};

// The generations a retention policy keeps (nothing without one): each
// archive recorded becomes a generation read from keys no later put changes,
// and once a run has gone without a failure the generations no rule keeps
// are dropped, then what only they needed is removed.
class Keeper {
 public:
  Keeper(const Engine& engine, const Options& options, Recorder& recorder, Remover& remover);

  bool On() const { return copier_ != nullptr; }
  // Adds what row now records as its newest generation, made at made (a
  // whole archive is copied under a key of its own; a chain's increments
  // are already).
  stw::Status Keep(const Context& ctx, state::Repo& row, TimePoint made) const;
  // Takes the keys row's kept generations read out of obsolete, with or
  // without a policy: generations recorded before it was turned off stay
  // whole.
  static void Spare(const state::Repo& row, std::vector<std::string>& obsolete);
  void Retain(const Context& ctx);

 private:
  const Engine& engine_;
  const Options& options_;
  Recorder& recorder_;
  Remover& remover_;
  sink::Copier* copier_;  // null without a policy
  logging::Logger log_;
};

}  // namespace stw::engine
