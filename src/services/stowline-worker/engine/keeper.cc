#include <algorithm>
#include <optional>
#include <set>

#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/engine/run_parts.h"
#include "services/stowline-worker/retention/select.h"

namespace stw::engine {
namespace {

// The keys a row reads without its kept generations: its archive, the
// increments of its chain and of the chain before, and the sink's previous
// generation of the archive.
std::set<std::string> CurrentKeys(const Engine& engine, const state::Repo& row) {
  std::set<std::string> keys;
  if (row.ArchiveKey.empty()) return keys;
  keys.insert(row.ArchiveKey);
  for (auto& key : row.Chain.IncrementKeys()) keys.insert(std::move(key));
  if (const auto* generations = sink::CapabilityOf<sink::Generations>(*engine.Sink))
    keys.insert(generations->PreviousKey(row.ArchiveKey));
  return keys;
}

// The sink's previous generation of row's whole archive when it holds what
// only dropped generations held: with a policy, the policy decides what is
// kept. One that holds a kept generation (a link to it) costs nothing.
std::optional<std::string> DroppedPrevious(const Context& ctx, const Engine& engine,
                                           const state::Repo& row,
                                           const std::vector<state::Generation>& dropped) {
  const auto* generations = sink::CapabilityOf<sink::Generations>(*engine.Sink);
  if (generations == nullptr || row.ArchiveKey.empty() || row.Chain.Heads(row.ArchiveKey))
    return std::nullopt;
  const std::string key = generations->PreviousKey(row.ArchiveKey);
  auto previous = engine.Sink->Stat(ctx, key);
  if (!previous || previous->SHA256.empty()) return std::nullopt;
  const auto holds = [&previous](const state::Generation& g) {
    const state::Link& full = g.Links.front();
    return full.Size == previous->Size &&
           text::ToLower(full.SHA256) == text::ToLower(previous->SHA256);
  };
  if (std::none_of(dropped.begin(), dropped.end(), holds) ||
      std::any_of(row.Generations.begin(), row.Generations.end(), holds))
    return std::nullopt;
  return key;
}

}  // namespace

Keeper::Keeper(const Engine& engine, const Options& options, Recorder& recorder, Remover& remover)
    : engine_(engine),
      options_(options),
      recorder_(recorder),
      remover_(remover),
      copier_(options.Keep.Any() ? sink::CapabilityOf<sink::Copier>(*engine.Sink) : nullptr),
      log_(LoggerOf(engine)) {}

stw::Status Keeper::Keep(const Context& ctx, state::Repo& row, TimePoint made) const {
  state::Generation generation{std::chrono::floor<std::chrono::milliseconds>(made), {}};
  if (row.Chain.Heads(row.ArchiveKey)) {
    generation.Links = row.Chain.Links;
  } else {
    generation.Links = {{row.ArchiveKey, row.ArchiveSHA256, row.ArchiveSize, {}}};
  }
  state::Link& full = generation.Links.front();
  // A chain's full archive is kept once, by the generation that stored it.
  const auto same = std::find_if(
      row.Generations.rbegin(), row.Generations.rend(), [&full](const state::Generation& g) {
        return g.Links.front().SHA256 == full.SHA256 && g.Links.front().Size == full.Size;
      });
  if (same != row.Generations.rend()) {
    full.Key = same->Links.front().Key;
  } else {
    const std::string key = state::GenerationKey(row.ArchiveKey, generation.Made);
    STW_TRY(copier_->Copy(ctx, row.ArchiveKey, key, full.Size, full.SHA256));
    full.Key = key;
  }
  row.Generations.push_back(std::move(generation));
  return Ok();
}

void Keeper::Spare(const state::Repo& row, std::vector<std::string>& obsolete) {
  if (row.Generations.empty()) return;
  const std::vector<std::string> needed = state::GenerationKeys(row.Generations);
  std::erase_if(obsolete, [&needed](const std::string& key) {
    return std::find(needed.begin(), needed.end(), key) != needed.end();
  });
}

void Keeper::Retain(const Context& ctx) {
  struct Dropped {
    state::Repo row;
    std::vector<state::Generation> generations;
  };
  std::vector<Dropped> changed;
  for (state::Repo& row : recorder_.RowsWithGenerations()) {
    std::vector<TimePoint> made;
    made.reserve(row.Generations.size());
    for (const auto& g : row.Generations) made.push_back(g.Made);
    const std::vector<retention::Kept> verdicts = retention::Select(options_.Keep, made);
    if (std::all_of(verdicts.begin(), verdicts.end(),
                    [](const retention::Kept& k) { return k.Any(); }))
      continue;
    Dropped dropped;
    std::vector<state::Generation> kept;
    for (size_t i = 0; i < verdicts.size(); ++i) {
      (verdicts[i].Any() ? kept : dropped.generations).push_back(std::move(row.Generations[i]));
    }
    row.Generations = std::move(kept);
    dropped.row = std::move(row);
    changed.push_back(std::move(dropped));
  }
  if (changed.empty()) return;
  // The state stops naming the generations before their archives go.
  recorder_.BeginGroup();
  std::vector<bool> saved(changed.size());
  for (size_t i = 0; i < changed.size(); ++i) saved[i] = recorder_.Save(ctx, changed[i].row);
  if (!recorder_.EndGroup(ctx)) return;
  for (size_t i = 0; i < changed.size(); ++i) {
    if (!saved[i]) continue;
    const state::Repo& row = changed[i].row;
    std::set<std::string> needed = CurrentKeys(engine_, row);
    for (auto& key : state::GenerationKeys(row.Generations)) needed.insert(std::move(key));
    std::vector<std::string> unneeded;
    for (const auto& key : state::GenerationKeys(changed[i].generations)) {
      if (!needed.contains(key)) unneeded.push_back(key);
    }
    if (auto previous = DroppedPrevious(ctx, engine_, row, changed[i].generations))
      unneeded.push_back(std::move(*previous));
    for (const auto& g : changed[i].generations) {
      log_.Info(ctx, "Generation removed by the retention policy",
                {{"repository", row.DisplayName},
                 {"generation", text::FormatRFC3339(g.Made, text::Zone::kUTC)}});
    }
    remover_.Unneeded(ctx, row.DisplayName, unneeded);
  }
}

}  // namespace stw::engine
