// The wikis of a run's repositories. A wiki has no push time, so each one is
// checked for changes by listing its refs, and only a changed listing makes
// a new archive. Recorded wikis and metadata go missing with their
// repository.
#include <algorithm>

#include "platform/gitexec/gitexec.h"
#include "platform/workers/workers.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/engine/plan.h"
#include "services/stowline-worker/settings/companion.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::engine {
namespace {

// A wiki's refs. GitHub answers "not found" for a wiki that has no pages:
// then found is false and there is no error.
struct Listing {
  bool found = false;
  std::string refs;
  Error err;
};

Listing ListRefs(const Engine& engine, const Context& ctx, const Item& item) {
  if (!engine.Probe) return {false, "", Errorf("no way to list a remote's refs")};
  auto probe = ListRemote(engine, ctx, item, engine.Probe);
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
    return Set(item, Action::kBackup, Code::kWikiUnchecked,
               "the wiki's refs could not be listed: " + item.probe_err);
  }
  if (!listing.found)
    return Set(item, Action::kSkip, Code::kNoPages, "GitHub has no pages for this wiki");
  item.refs = listing.refs;
  if (item.prev == nullptr && !forced) return Set(item, Action::kBackup, Code::kNew, "new wiki");
  Decision d = item.prev != nullptr ? Decide(item, settings::kBundle, max_size) : Decision{};
  if (forced) {
    // As a repository: over unchanged refs its stored archive is checked.
    item.recheck = d.code == Code::kUnchanged && item.prev->Status == state::kOK;
    return Set(item, Action::kBackup, Code::kForced, "forced");
  }
  if (d.code == Code::kUnchanged) d.reason = "unchanged since the last backup";
  Set(item, d.act, d.code, std::move(d.reason));
}

}  // namespace

std::vector<size_t> PlanWikis(const Engine& engine, const Context& ctx, Plan& plan,
                              const std::vector<state::Repo>& rows, const RowFinder& find_row,
                              const Options& options, int64_t max_size) {
  std::vector<bool> forced;
  for (const Item& item : plan.items) {
    if (!item.repo.HasWiki || item.repo.Disabled) continue;
    Item& wiki = plan.companions.emplace_back();
    wiki.companion = Companion::kWiki;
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

  // Wikis are the first companions planned: their positions start at 0.
  std::vector<size_t> to_list;
  for (size_t i = 0; i < forced.size(); ++i) {
    if (plan.companions[i].act != Action::kWithhold) to_list.push_back(i);
  }
  std::vector<Listing> listings(to_list.size());
  RunWorkers(to_list.size(), static_cast<size_t>(std::max(options.Concurrency, 1)),
             [&](size_t i) { listings[i] = ListRefs(engine, ctx, plan.companions[to_list[i]]); });
  for (size_t i = 0; i < to_list.size(); ++i)
    Choose(plan.companions[to_list[i]], listings[i], forced[to_list[i]], max_size);

  std::vector<size_t> to_verify;
  for (size_t i = 0; i < forced.size(); ++i) {
    const Item& wiki = plan.companions[i];
    if ((wiki.act == Action::kSkip && wiki.code == Code::kUnchanged && wiki.prev != nullptr &&
         wiki.prev->Status == state::kOK) ||
        wiki.recheck)
      to_verify.push_back(i);
  }
  return to_verify;
}

void ListCompanionRows(const Plan& plan, const std::vector<std::string>& filtered_names,
                       const std::vector<state::Repo>& rows, std::vector<bool>& listed) {
  std::vector<std::string_view> names;  // every listed repository, made when first needed
  for (size_t i = 0; i < rows.size(); ++i) {
    if (listed[i] || !settings::IsCompanionName(rows[i].FullName)) continue;
    if (names.empty()) {
      for (const Item& item : plan.items) names.push_back(item.name);
      names.insert(names.end(), filtered_names.begin(), filtered_names.end());
      std::sort(names.begin(), names.end());
    }
    listed[i] =
        std::binary_search(names.begin(), names.end(), settings::CompanionParent(rows[i].FullName));
  }
}

}  // namespace stw::engine
