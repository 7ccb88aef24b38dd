#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "services/stowline-worker/archive/mirror.h"
#include "services/stowline-worker/engine/run_parts.h"
#include "services/stowline-worker/state/record.h"

namespace stw::engine {

Remover::Remover(const Engine& engine, Plan& plan, Recorder& recorder, Batch& batch)
    : engine_(engine), plan_(plan), recorder_(recorder), batch_(batch), log_(LoggerOf(engine)) {}

void Remover::Superseded(const Context& ctx, const Item& item) {
  if (item.prev == nullptr) return;
  const std::string& old = item.prev->ArchiveKey;
  if (old.empty() || old == item.key || plan_.Plans(old) ||
      recorder_.RecordedByOther(old, item.name))
    return;
  // Its record goes first (the new archive has its own), so that no crash
  // leaves a record of an archive that is gone.
  if (recorder_.Records()) {
    const std::string record = state::RecordKey(old);
    if (auto deleted = engine_.Sink->Delete(ctx, record); !deleted) {
      log_.Warn(ctx, "Could not remove the record of the superseded archive",
                {{"repository", item.repo.FullName}, {"key", record}, {"error", deleted.error()}});
      return;
    }
    batch_.Add(Removal{record, RemovalKind::kSuperseded, ""});
  }
  if (auto deleted = engine_.Sink->Delete(ctx, old); !deleted) {
    log_.Warn(ctx, "Could not remove the superseded archive",
              {{"repository", item.repo.FullName}, {"key", old}, {"error", deleted.error()}});
    return;
  }
  batch_.Add(Removal{old, RemovalKind::kSuperseded, ""});
  // A renamed repository's old mirror is of no more use; a change of format
  // keeps the same one.
  if (engine_.ForgetMirror && archive::MirrorName(old) != archive::MirrorName(item.key)) {
    if (Status forgotten = engine_.ForgetMirror(old); !forgotten) {
      log_.Warn(ctx, "Could not remove the mirror of a superseded archive",
                {{"repository", item.repo.FullName}, {"key", old}, {"error", forgotten.error()}});
    }
  }
}

void Remover::Unneeded(const Context& ctx, const std::string& repository,
                       const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (auto deleted = engine_.Sink->Delete(ctx, key); !deleted) {
      log_.Warn(ctx, "Could not remove an archive no generation needs",
                {{"repository", repository}, {"key", key}, {"error", deleted.error()}});
      continue;
    }
    batch_.Add(Removal{key, RemovalKind::kUnneeded, ""});
  }
}

void Remover::Legacy(const Context& ctx) {
  for (auto& group : plan_.legacy) {
    if (group.done) continue;
    auto legacy = engine_.Sink->Stat(ctx, group.key);
    if (!legacy) {
      if (Is(legacy.error(), sink::ErrNotFound)) {
        group.done = true;
      } else {
        log_.Warn(ctx, "Could not check a legacy archive",
                  {{"key", group.key}, {"error", legacy.error()}});
      }
      continue;
    }
    const bool replaced = std::all_of(
        group.keys.begin(), group.keys.end(),
        [&](const std::string& key) { return engine_.Sink->Stat(ctx, key).has_value(); });
    if (!replaced) continue;
    if (auto deleted = engine_.Sink->Delete(ctx, group.key); !deleted) {
      log_.Warn(ctx, "Could not remove a legacy archive",
                {{"key", group.key}, {"error", deleted.error()}});
      continue;
    }
    group.done = true;
    batch_.Add(Removal{group.key, RemovalKind::kLegacy, ""});
  }
}

void Remover::Prune(const Context& ctx) {
  if (plan_.prune.empty()) return;
  if (!plan_.prune_refused.empty()) {
    std::vector<std::string> keys;
    keys.reserve(plan_.prune.size());
    for (const auto& p : plan_.prune) keys.push_back(p.row.ArchiveKey);
    log_.Error(ctx, "Pruning refused; no archive was deleted",
               {{"reason", plan_.prune_refused}, {"keys", keys}});
    Tell(engine_, ctx, logging::Level::kError, "Pruning refused: " + plan_.prune_refused, "");
    return;
  }
  // A key rows of several repositories may name goes with the last row that
  // names it.
  std::set<std::string> pruned;
  std::set<const Kind*> sharing;
  for (const auto& p : plan_.prune) {
    if (!p.del) continue;
    pruned.insert(p.row.FullName);
    const Kind* kind = KindOf(engine_.Kinds, p.row.FullName);
    if (kind != nullptr && kind->SharesKeys()) sharing.insert(kind);
  }
  // The rows of a kind that shares keys are read only when one of them goes.
  std::map<const Kind*, std::set<std::string>> still_named;
  for (const Kind* kind : sharing) still_named[kind] = recorder_.KeysNamed(*kind, pruned);
  std::set<std::string> shared_removed;
  for (const auto& p : plan_.prune) {
    if (!p.del) {
      log_.Warn(
          ctx, "Archive not pruned",
          {{"repository", p.row.DisplayName}, {"key", p.row.ArchiveKey}, {"github", p.reason}});
      Tell(engine_, ctx, logging::Level::kWarn, "Archive not pruned (" + p.reason + ")",
           p.row.DisplayName);
      continue;
    }
    // The record, the increments and kept generations go first: the row
    // keeps naming the full bundle until its removal is recorded, and no
    // record is left naming what is gone.
    std::vector<std::string> first;
    if (recorder_.Records()) first.push_back(state::RecordKey(p.row.ArchiveKey));
    for (auto& key : p.row.Chain.IncrementKeys()) first.push_back(std::move(key));
    if (const Kind* kind = KindOf(engine_.Kinds, p.row.FullName)) {
      const auto shared = still_named.find(kind);
      for (std::string& key : kind->KeysOf(p.row)) {
        const bool goes = shared == still_named.end() ||
                          (!shared->second.contains(key) && shared_removed.insert(key).second);
        if (goes) first.push_back(std::move(key));
      }
    }
    for (auto& key : state::GenerationKeys(p.row.Generations)) {
      if (key != p.row.ArchiveKey && std::find(first.begin(), first.end(), key) == first.end())
        first.push_back(std::move(key));
    }
    Unneeded(ctx, p.row.DisplayName, first);
    if (auto deleted = engine_.Sink->Delete(ctx, p.row.ArchiveKey); !deleted) {
      recorder_.AddProblem(
          fmt::format("prune {}: {}", p.row.ArchiveKey, deleted.error().Message()));
      continue;
    }
    batch_.Add(
        Removal{p.row.ArchiveKey, RemovalKind::kPruned, p.row.FullName, p.moved ? p.reason : ""});
  }
}

}  // namespace stw::engine
