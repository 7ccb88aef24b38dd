// What the sink holds that no row needs any more, found in one step: after
// a batch's rows commit, every key the rows still reach is kept, and every
// other key of this worker's naming under this state's own repositories
// goes, what a killed run stored before its row named it included. The
// plan is made, and can be logged, before a single key is deleted; a run
// that failed, was stopped or doubts what it stored makes none.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/logging/logging.h"
#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/sink/sink.h"
#include "services/stowline-worker/state/state.h"

namespace stw::engine {

// Every stored key a row needs: its archive and that archive's record, the
// links of its chain and of the chain before, its kept generations, and
// the keys its manifest names (release assets; LFS objects, which other
// rows may name too).
std::vector<std::string> ReachedKeys(const KindList& kinds, const state::Repo& row);

// A key of this worker's naming, taken apart. Under a repository's stem
// ("owner__name"; a wiki's is "owner__name.wiki"), a key is the stem and
// then one of:
//   <ext>[.age]                  an archive (ext: bundle, tar.gz,
//                                metadata.tgz, assets.json, lfs.json)
//   <ext>[.age].record           the record of that archive
//   <ext>[.age].inc-<digits>     an increment of its chain
//   <ext>[.age].gen-<time>       a kept generation (20261218T064358.123Z)
//   .asset-<digits>-<digits>[.age]  a release asset
// and "lfs.<sha-256>[.age]" is an LFS object, under no repository's stem.
// Anything else (the records marker, another tool's file, a name of a
// later worker) is none of ours.
struct OwnKey {
  std::string_view stem;  // within the key parsed; empty for an LFS object
  bool record = false;
};
std::optional<OwnKey> ParseOwnKey(std::string_view key);

// The rows a collection reads, where they are: none is copied.
using RowsSeen = std::vector<const state::Repo*>;
RowsSeen RowsOf(std::span<const state::Repo> rows);

struct CollectionInput {
  // The rows as the run found them: their stems stay owned, so that what a
  // pruned or renamed repository left goes too, and the LFS objects they
  // named may go once no row names them.
  RowsSeen before;
  // The rows after the batch commits: what they reach is kept.
  RowsSeen after;
  // What the rows are rows of: each kind names the keys its rows reach.
  KindList kinds;
};

// The keys to delete: every record first, so that no record outlives its
// archive, then the rest; each list sorted.
struct CollectionPlan {
  std::vector<std::string> keys;
  bool Empty() const { return keys.empty(); }
};

// Lists the sink once, under what the owned stems (and the LFS objects,
// when a row before named one that no row after names) have in common, and
// plans what no row reaches of theirs. A listing that fails plans nothing.
Result<CollectionPlan> PlanCollection(const Context& ctx, sink::Lister& lister,
                                      const CollectionInput& input);

// One line with the keys and their count; none for an empty plan.
void LogCollection(const Context& ctx, const logging::Logger& log, const CollectionPlan& plan);

struct Collected {
  std::vector<std::string> deleted;
  std::vector<std::pair<std::string, Error>> failed;  // an archive whose record stayed among them
};

// Deletes the plan's keys through the sink, in its order, until the context
// ends; an archive whose record could not be deleted stays. A batching
// sink's deletes wait for its caller's commit.
Collected ExecuteCollection(const Context& ctx, sink::Sink& sink, const CollectionPlan& plan);

class Recorder;
class Batch;

// The end of a run that doubts nothing it stored (its caller checks): when
// the sink lists its keys, the collection over the rows planning saw and
// the rows now is planned, logged and executed, each deletion joining
// batch, to be made durable by the caller's next flush. A listing or a
// deletion that fails is said and left to a later run.
void Collect(const Context& ctx, const Engine& engine, const Recorder& recorder, Batch& batch);

}  // namespace stw::engine
