// What the recorder says of rows GitHub stopped listing, of damaged stored
// archives and of what was removed.
#include <fmt/format.h>

#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/engine/run_parts.h"

namespace stw::engine {

void Recorder::MarkMissing(const Context& ctx, const Plan& plan, const state::Repo& missing,
                           TimePoint now) {
  state::Repo row = missing;
  if (const state::Repo* current = Find(row.FullName)) row = *current;
  row.Status = state::kMissing;
  row.MissingSince = now;
  Save(ctx, row);
  const KindWords& words = WordsOf(KindOf(engine_.Kinds, row.FullName));
  const std::string message(row.ArchiveKey.empty() ? words.missing_none : words.missing_kept);
  const auto found = plan.found.find(row.FullName);
  if (found != plan.found.end()) {
    log_.Warn(ctx, message,
              {{"repository", row.DisplayName},
               {"key", row.ArchiveKey},
               {"github", found->second.String()}});
    Tell(engine_, ctx, logging::Level::kWarn, message + " (" + found->second.String() + ")",
         row.DisplayName);
  } else {
    log_.Warn(ctx, message, {{"repository", row.DisplayName}, {"key", row.ArchiveKey}});
    Tell(engine_, ctx, logging::Level::kWarn, message, row.DisplayName);
  }
}

void Recorder::ReportDamaged(const Context& ctx, const Plan& plan) {
  std::vector<std::string> damaged;
  for (const auto* planned : {&plan.items, &plan.companions}) {
    for (const auto& item : *planned) {
      if (item.stat != "damaged") continue;
      Tell(engine_, ctx, logging::Level::kError,
           "Stored archive damaged: its content no longer has the recorded SHA-256 (" + item.key +
               ")",
           item.repo.FullName);
      // A forced run is the repair the operator asked for, not a finding.
      if (!item.recheck) damaged.push_back(item.repo.FullName);
    }
  }
  if (!damaged.empty()) {
    summary_.Problems.push_back(
        fmt::format("stored archives damaged (content no longer had the recorded SHA-256): {}",
                    fmt::join(damaged, ", ")));
  }
}

void Recorder::RecordRemoval(const Context& ctx, const Removal& removal) {
  switch (removal.kind) {
    case RemovalKind::kLegacy:
      ++summary_.LegacyRemoved;
      log_.Info(ctx, "Legacy archive removed; the owner-qualified archives replace it",
                {{"key", removal.key}});
      return;
    case RemovalKind::kSuperseded:
      log_.Info(ctx, "Superseded archive removed", {{"key", removal.key}});
      return;
    case RemovalKind::kUnneeded:
      log_.Info(ctx, "Archive removed; no generation needs it", {{"key", removal.key}});
      return;
    case RemovalKind::kCollected:  // logged with the collection's plan
      return;
    case RemovalKind::kPruned:
      break;
  }
  const Kind* kind = KindOf(engine_.Kinds, removal.repo);
  ++PrunedOf(summary_, kind);
  if (engine_.ForgetMirror) {
    if (Status forgotten = engine_.ForgetMirror(removal.key); !forgotten) {
      log_.Warn(ctx, "Could not remove the mirror of a pruned repository",
                {{"repository", removal.repo}, {"error", forgotten.error()}});
    }
  }
  std::string since;
  if (const state::Repo* current = Find(removal.repo)) {
    state::Repo row = *current;
    if (row.MissingSince) since = Date(*row.MissingSince);
    row.ArchiveKey.clear();
    row.ArchiveSHA256.clear();
    row.ArchiveSize = 0;
    row.Chain = {};
    row.Generations = {};
    Save(ctx, row);
  }
  const KindWords& words = WordsOf(kind);
  const std::string message =
      !removal.moved.empty()
          ? fmt::format("{} pruned: its repository was {} (BACKUP_PRUNE_DELETED=true)",
                        words.pruned_moved, removal.moved)
          : fmt::format(fmt::runtime(words.pruned), since);
  log_.Warn(ctx, message, {{"repository", removal.repo}, {"key", removal.key}});
  Tell(engine_, ctx, logging::Level::kWarn, message + ": " + removal.key, removal.repo);
}

}  // namespace stw::engine
