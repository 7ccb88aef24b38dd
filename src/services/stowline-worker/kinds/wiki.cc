// The wikis of a run's repositories. A wiki has no push time, so each one is
// checked for changes by listing its refs, and only a changed listing makes
// a new archive, made as a repository's is.
#include "services/stowline-worker/kinds/wiki.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>

#include "platform/gitexec/gitexec.h"
#include "platform/workers/workers.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/settings/defaults.h"
#include "services/stowline-worker/settings/wiki.h"

namespace stw::kinds {
namespace {

using namespace engine;

constexpr Code kWikiChanged{"wiki_changed"};
constexpr Code kNoPages{"no_pages"};
constexpr Code kWikiUnchecked{"wiki_unchecked"};

// A wiki's refs. GitHub answers "not found" for a wiki that has no pages:
// then found is false and there is no error.
struct Listing {
  bool found = false;
  std::string refs;
  Error err;
};

Listing ListRefs(const Engine& engine, const Context& ctx, const Item& item,
                 const ProbeFunc& list_refs) {
  if (!list_refs) return {false, "", Errorf("no way to list a remote's refs")};
  auto probe = ListRemote(engine, ctx, item, list_refs);
  if (probe) return {true, probe->Fingerprint, {}};
  if (gitexec::RemoteNotFound(probe.error())) return {};
  return {false, "", probe.error()};
}

void Set(Item& item, Action act, Code code, std::string reason) {
  item.act = act;
  item.code = code;
  item.reason = std::move(reason);
}

// What to do with a wiki whose refs were asked for.
void Choose(Item& item, const Listing& listing, bool forced, int64_t max_size) {
  if (listing.err) {
    item.probe_err = listing.err.Message();
    return Set(item, Action::kBackup, kWikiUnchecked,
               "the wiki's refs could not be listed: " + item.probe_err);
  }
  if (!listing.found) {
    item.empty_remote = true;
    return Set(item, Action::kSkip, kNoPages, "GitHub has no pages for this wiki");
  }
  item.refs = listing.refs;
  if (item.prev == nullptr && !forced) return Set(item, Action::kBackup, Code::kNew, "new wiki");
  std::optional<Decision> changed;
  if (item.prev != nullptr && item.prev->RemoteRefs != item.refs)
    changed = Decision{Action::kBackup, kWikiChanged, "the wiki changed since the last backup"};
  Decision d =
      item.prev != nullptr ? Decide(item, settings::kBundle, max_size, changed) : Decision{};
  if (forced) {
    // As a repository: over unchanged refs its stored archive is checked.
    item.recheck = d.code == Code::kUnchanged && item.prev->Status == state::kOK;
    return Set(item, Action::kBackup, Code::kForced, "forced");
  }
  if (d.code == Code::kUnchanged) d.reason = "unchanged since the last backup";
  Set(item, d.act, d.code, std::move(d.reason));
}

constexpr KindWords kWords{
    .failed = "Wiki backup failed",
    .empty = "Wiki is empty; nothing to archive",
    .missing_kept =
        "Wiki's repository is no longer listed by GitHub; the wiki's archive is retained",
    .missing_none = "Wiki's repository is no longer listed by GitHub; no wiki archive is stored",
    .pruned_moved = "Wiki archive",
    .pruned =
        "Wiki archive pruned: its repository has been missing since {} and GitHub answers 404 (BACKUP_PRUNE_DELETED=true)",
    .problem = "wikis failed: {}",
};

}  // namespace

std::string_view Wiki::RowSuffix() const { return settings::kWikiSuffix; }
std::string_view Wiki::Format() const { return settings::kBundle; }
const KindWords& Wiki::Words() const { return kWords; }

void Wiki::LogStart(const Context& ctx, const logging::Logger& log, size_t count,
                    const Options& options) const {
  log.Info(ctx, "Backing up wikis", {{"count", count}, {"concurrency", options.Concurrency}});
}

void Wiki::Print(std::ostream& out, const CompanionCounts& w) const {
  fmt::print(
      out,
      "Wikis: {} to back up, {} unchanged, {} without pages, {} withheld, {} missing, {} to prune.\n",
      w.ToBackUp, w.Unchanged, w.NoPages, w.Withheld, w.Missing, w.Pruned);
}

void Wiki::LogFinished(const Context& ctx, const logging::Logger& log,
                       const CompanionCounts& w) const {
  log.Info(ctx, "Wikis finished",
           {{"in_scope", w.InScope},
            {"backed_up", w.BackedUp},
            {"unchanged", w.Unchanged},
            {"without_pages", w.NoPages},
            {"too_large", w.TooLarge},
            {"failed", w.Failed},
            {"withheld", w.Withheld},
            {"missing", w.Missing},
            {"newly_missing", w.NewlyMissing},
            {"pruned", w.Pruned}});
}

std::vector<size_t> Wiki::Plan(const Engine& engine, const Context& ctx, engine::Plan& plan,
                               const std::vector<state::Repo>& rows, const RowFinder& find_row,
                               const Options& options, int64_t max_size) const {
  const size_t first = plan.companions.size();
  std::vector<bool> forced;
  for (const Item& item : plan.items) {
    if (!item.repo.HasWiki || item.repo.Disabled) continue;
    Item& wiki = plan.companions.emplace_back();
    wiki.kind = this;
    wiki.repo = discovery::WikiOf(item.repo);
    wiki.name = item.name + std::string(settings::kWikiSuffix);
    if (auto key = StoredKey(archive::Key(item.repo.Owner.Login, wiki.repo.Name, settings::kBundle),
                             options)) {
      wiki.key = std::move(*key);
    } else {
      wiki.key_err = key.error();
    }
    if (const std::optional<size_t> row = find_row(wiki.name)) wiki.prev = &rows[*row];
    // A wiki goes where its repository may go.
    if (item.act == Action::kWithhold) Set(wiki, Action::kWithhold, item.code, item.reason);
    forced.push_back(item.code == Code::kForced);
  }

  std::vector<size_t> to_list;
  for (size_t i = first; i < plan.companions.size(); ++i) {
    if (plan.companions[i].act != Action::kWithhold) to_list.push_back(i);
  }
  std::vector<Listing> listings(to_list.size());
  RunWorkers(to_list.size(), static_cast<size_t>(std::max(options.Concurrency, 1)), [&](size_t i) {
    listings[i] = ListRefs(engine, ctx, plan.companions[to_list[i]], list_refs_);
  });
  for (size_t i = 0; i < to_list.size(); ++i)
    Choose(plan.companions[to_list[i]], listings[i], forced[to_list[i] - first], max_size);

  std::vector<size_t> to_verify;
  for (size_t i = first; i < plan.companions.size(); ++i) {
    const Item& wiki = plan.companions[i];
    if ((wiki.act == Action::kSkip && wiki.code == Code::kUnchanged && wiki.prev != nullptr &&
         wiki.prev->Status == state::kOK) ||
        wiki.recheck)
      to_verify.push_back(i);
  }
  return to_verify;
}

}  // namespace stw::kinds
