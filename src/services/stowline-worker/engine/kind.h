// A kind of thing kept beside a repository under a row of its own (its
// wiki, its metadata, ...): everything the engine needs to know of it in
// one place. The engine loops over the kinds it is given (Engine::Kinds) and
// names none; each kind is one module, registered from one list.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/stowline-worker/engine/plan.h"

namespace stw::engine {

class Recorder;
class Batch;
class Remover;

// How a kind's items are planned and made.
enum class Way {
  // Checked by listing its own remote's refs, and made as an archive of that
  // remote, as a repository is.
  kListedRefs,
  // Read in the run (its listings' entity tags tell whether anything
  // changed) by the kind's own Make.
  kRead,
  // Made with its repository's archive: no job of its own.
  kWithRepository,
};

// The words of a kind's messages, each a whole sentence as logged.
struct KindWords {
  std::string_view failed;        // "Wiki backup failed"
  std::string_view empty;         // an archive with nothing in it
  std::string_view missing_kept;  // its repository is no longer listed, archive retained
  std::string_view missing_none;  // ... and nothing is stored
  std::string_view pruned_moved;  // "{} pruned: its repository was ..." names it so
  std::string_view pruned;        // with {} the date its repository went missing since
  std::string_view problem;       // "wikis failed: {}"
};

// What the run's consumer stores a product through: every write to the sink,
// the batch and the state comes from that one thread.
struct Stowage {
  const Engine& engine;
  const Options& options;
  Recorder& recorder;
  Batch& batch;
  Remover& remover;
  const logging::Logger& log;
  Plan& plan;
};

// What a product was made for, and when.
struct Making {
  Item* item = nullptr;
  TimePoint start;
  nanoseconds duration{0};
};

// A worker's product: made on a worker, stored by the consumer.
struct Made {
  Item* item = nullptr;
  std::optional<archive::Archive> archive;
  // A read kind's product, stored on the consumer: ctx is the run's, store
  // the context its writes go under (cancelled on a fatal error); made says
  // when the product was started and how long it took.
  std::move_only_function<Status(const Context& ctx, const Context& store, Stowage& stowage,
                                 const Making& made)>
      stow;
  Error err;
  TimePoint start;
  nanoseconds duration{0};
};

// One run's part of a kind, made when the run starts: where a kind keeps
// what it learns during the run (read by the consumer thread only, but for
// Make, which workers call at once).
class KindRun {
 public:
  virtual ~KindRun() = default;
  // A kRead kind's item, made on a worker.
  virtual Made Make(const Context& ctx, Item& item) const;
  // A kWithRepository kind's part of a repository's archive just stored (or
  // kept): item is the kind's own item beside it.
  virtual Status WithArchive(const Context& ctx, const Context& store, Stowage& stowage, Item& item,
                             const archive::Archive& archive, const Made& product);
  // After every product is stored and recorded, before generations are
  // retained.
  virtual Status Settle(const Context& ctx, Stowage& stowage);
};

class Kind {
 public:
  virtual ~Kind() = default;

  // Its word in the summary's counters: "wiki", "metadata", ...
  virtual std::string_view Id() const = 0;
  // What its row name adds to its repository's: ".wiki", "#metadata", ...
  virtual std::string_view RowSuffix() const = 0;
  virtual Way Planned() const = 0;
  // The format its archive is recorded in.
  virtual std::string_view Format() const = 0;
  virtual const KindWords& Words() const = 0;
  // Whether its setting backs it up.
  virtual bool On() const = 0;

  // Adds its items to plan.companions beside the planned repositories;
  // the positions whose stored archive is to be checked.
  virtual std::vector<size_t> Plan(const Engine& engine, const Context& ctx, engine::Plan& plan,
                                   const std::vector<state::Repo>& rows, const RowFinder& find_row,
                                   const Options& options, int64_t max_size) const = 0;
  virtual std::unique_ptr<KindRun> Begin(const Engine& engine, const Options& options,
                                         const engine::Plan& plan) const;

  // The stored keys a row needs beside its archive, its chain and its
  // generations (the objects its manifest names): what goes when it goes.
  virtual std::vector<std::string> KeysOf(const state::Repo& row) const;
  // Whether rows of other repositories may name the same keys: then a key
  // goes with the last row that names it.
  virtual bool SharesKeys() const { return false; }

  // Says that the run starts making count items of it (a kind made with
  // its repository has none of its own to make).
  virtual void LogStart(const Context& /*ctx*/, const logging::Logger& /*log*/, size_t /*count*/,
                        const Options& /*options*/) const {}
  // Its line of the dry-run report, and its record at the end of a run.
  virtual void Print(std::ostream& out, const CompanionCounts& counts) const = 0;
  virtual void LogFinished(const Context& ctx, const logging::Logger& log,
                           const CompanionCounts& counts) const = 0;

  // Whether full_name is a row of this kind.
  bool Names(std::string_view full_name) const {
    return full_name.size() > RowSuffix().size() && full_name.ends_with(RowSuffix());
  }
};

using KindList = std::vector<std::shared_ptr<const Kind>>;

// The kind whose row full_name is, or null for a repository's.
const Kind* KindOf(const KindList& kinds, std::string_view full_name);
// The repository a row belongs to: a repository's row names itself.
std::string_view ParentOf(const KindList& kinds, std::string_view full_name);
// The words of a kind's messages; null: a repository's.
const KindWords& WordsOf(const Kind* kind);
// The counters of a kind in a summary.
CompanionCounts& CountsOf(Summary& summary, const Kind& kind);

}  // namespace stw::engine
