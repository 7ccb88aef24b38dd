/*
 * Decides which archives of unlisted repositories are removed and which legacy archives have
 * current keys to replace them. CheckMissing has to run before PlanPrune, which refuses to prune
 * when the former found repositories the listing left out. Both get GitHub's answers through Ask,
 * which keeps them in the plan. Pruning and the legacy cleanup pass over keys that Plan::Plans
 * reports, so the plan's key positions must be ready by then.
 */
#include <fmt/format.h>

#include "platform/text/strings.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/engine/plan_parts.h"
#include "services/stowline-worker/settings/defaults.h"
#include "services/stowline-worker/settings/gist.h"

namespace stw::engine {
namespace {

// GitHub's answer about row, asked once for a repository and every
// companion beside it.
const LookupAnswer& Ask(const Engine& engine, const Context& ctx, const state::Repo& row,
                        Plan& plan) {
  std::string question(settings::IsGistName(row.FullName) ? std::string_view(row.FullName)
                                                          : ParentOf(engine.Kinds, row.FullName));
  // Whether a repository is still starred is another question than whether it exists, so "starred
  // acme/app" and "acme/app" keep separate answers.
  if (row.Starred) question.insert(0, "starred ");
  // try_emplace leaves an existing answer alone and says whether the entry is new. References into
  // a std::map survive later insertions, so the result can be handed out.
  auto [asked, fresh] = plan.asked.try_emplace(std::move(question));
  if (fresh) asked->second = AskGitHub(engine, ctx, row);
  return asked->second;
}

// Whether the archive of row, whose repository was renamed or transferred
// to a listed name, is replaced there: the same archive under the new name
// (the repository's, or its companion's) is recorded as backed up.
bool ReplacedUnderNewName(const KindList& kinds, const Plan& plan, const state::Repo& row,
                          const LookupAnswer& answer) {
  if (answer.presence != Presence::kRenamed) return false;
  const std::string_view parent = ParentOf(kinds, row.FullName);
  // What follows the repository's name in the row is carried over to the new name, so a companion
  // is matched with the same companion there. For a repository's own row "acme/old" and the answer
  // "Acme/New" this is just "acme/new".
  const std::string renamed = text::ToLower(answer.name) +
                              std::string(std::string_view(row.FullName).substr(parent.size()));
  for (const auto* planned : {&plan.items, &plan.companions}) {
    for (const auto& item : *planned) {
      if (item.name == renamed) {
        // An earlier run must have recorded the archive. A backup merely planned for this run
        // could still fail after the old archive was deleted.
        return item.prev != nullptr && item.prev->Status == state::kOK &&
               !item.prev->ArchiveKey.empty();
      }
    }
  }
  return false;
}

}  // namespace

void CheckMissing(const Engine& engine, const Context& ctx, Plan& plan) {
  if (!engine.Lookup) return;
  // The number of questions is capped; rows past the cap get no entry in plan.found.
  for (size_t i = 0; i < plan.newly_missing.size() && i < settings::kMissingLookups; ++i) {
    const state::Repo& row = plan.newly_missing[i];
    // A copy, because this one is moved into plan.found while the one in plan.asked must stay
    // whole for PlanPrune.
    LookupAnswer answer = Ask(engine, ctx, row, plan);
    if (answer.presence == Presence::kStillThere) plan.left_out.push_back(row);
    plan.found[row.FullName] = std::move(answer);
  }
  if (!plan.left_out.empty()) {
    const size_t n = plan.left_out.size();
    const char* noun = n == 1 ? "repository" : "repositories";
    plan.problems.push_back(fmt::format(
        "the listing left out {} {} that GitHub still has ({}): the listing was cut short, or the {} left the configured accounts; {} kept",
        n, noun, Names(plan.left_out), noun, n == 1 ? "its archive is" : "their archives are"));
  }
}

void PlanPrune(const Engine& engine, const Context& ctx, Plan& plan, const Options& options) {
  const TimePoint now = NowOf(engine);
  // A companion's archive is pruned under the same rules as its repository's.
  std::vector<const state::Repo*> missing;
  for (const auto* rows : {&plan.missing, &plan.missing_companions}) {
    for (const auto& row : *rows) missing.push_back(&row);
  }
  for (const state::Repo* missing_row : missing) {
    const state::Repo& row = *missing_row;
    // Without a key there is nothing to delete, and a planned key is in use by a listed repository
    // or companion.
    if (row.ArchiveKey.empty() || plan.Plans(row.ArchiveKey)) continue;
    if (row.Status == state::kMissing) {
      if (!row.MissingSince) {
        // An unknown start can't be measured against the waiting time, so the archive is kept.
        plan.keep_until[row.FullName] = std::nullopt;
      } else if (now - *row.MissingSince < options.PruneAfter) {
        // With a wait of 30 days, missing since 1 March is kept until 31 March; at that very
        // moment the difference is no longer smaller and the archive is due.
        plan.keep_until[row.FullName] =
            *row.MissingSince + std::chrono::duration_cast<TimePoint::duration>(options.PruneAfter);
      } else {
        plan.prune.push_back({row, false, ""});
      }
    } else {
      // Newly missing: the wait starts now, so nothing is pruned in the run that first misses it,
      // even with a wait of zero.
      plan.keep_until[row.FullName] =
          now + std::chrono::duration_cast<TimePoint::duration>(options.PruneAfter);
    }
  }
  if (plan.prune.empty()) return;
  // Counts repositories alone, while due includes companions' archives.
  const int newly = static_cast<int>(plan.newly_missing.size());
  const int due = static_cast<int>(plan.prune.size());
  if (!plan.left_out.empty()) {
    plan.prune_refused = "the listing left out repositories GitHub still has";
    // No problem is added here because CheckMissing has already reported the same repositories.
    return;
  }
  // Reaching the limit is allowed: with 10, ten pass and eleven refuse.
  if (newly > options.MaxDeletions) {
    plan.prune_refused = fmt::format(
        "{} repositories went missing in this run, more than BACKUP_MAX_DELETIONS ({}); the listing may be incomplete",
        newly, options.MaxDeletions);
  } else if (due > options.MaxDeletions) {
    plan.prune_refused = fmt::format(
        "{} archives are due, more than BACKUP_MAX_DELETIONS ({}); raise it for one run to allow this",
        due, options.MaxDeletions);
  } else if (!engine.Lookup) {
    plan.prune_refused = "GitHub cannot be asked whether the repositories are gone";
  }
  if (!plan.prune_refused.empty()) {
    plan.problems.push_back("refusing to prune: " + plan.prune_refused);
    // The due entries stay in plan.prune with del false.
    return;
  }
  for (auto& item : plan.prune) {
    const LookupAnswer& answer = Ask(engine, ctx, item.row, plan);
    item.reason = answer.String();
    if (ReplacedUnderNewName(engine.Kinds, plan, item.row, answer)) {
      item.del = item.moved = true;
      item.reason += ", where it is backed up";
    } else {
      // Still there, unknown, or renamed without a recorded replacement: the archive is kept.
      item.del = answer.presence == Presence::kGone;
    }
  }
}

// A legacy key lacks the owner, so repositories of different owners can share one: acme/app and
// zeta/app both fall under "app.tar.gz", which then lists two current keys.
LegacyGroups GroupLegacy(const std::vector<discovery::Repo>& listed, const Options& options) {
  LegacyGroups groups;
  for (const auto& repo : listed) {
    auto key = StoredKey(archive::Key(repo.Owner.Login, repo.Name, options.Format), options);
    const std::string legacy = repo.Name + ".tar.gz";
    if (!key || !sink::ValidKey(legacy)) continue;
    groups[legacy].push_back(*key);
  }
  return groups;
}

void PlanLegacy(const LegacyGroups& groups, const std::vector<state::Repo>& rows, Plan& plan) {
  std::set<std::string_view> recorded_keys;
  for (const auto& row : rows) {
    if (!row.ArchiveKey.empty()) recorded_keys.insert(row.ArchiveKey);
  }
  for (const auto& [legacy, keys] : groups) {  // a std::map: sorted by legacy key
    // A row or a planned item still uses this key, so it names a current archive rather than a
    // leftover.
    if (recorded_keys.contains(legacy) || plan.Plans(legacy)) continue;
    plan.legacy.push_back({legacy, keys, false});
  }
}

}  // namespace stw::engine
