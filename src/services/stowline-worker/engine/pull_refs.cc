// The pull-request heads of a run's repositories. A push to a pull request,
// from a fork above all, moves no push time, so an unchanged repository's
// heads are listed now and then, and a listing that differs from what its
// archive holds makes a new archive.
#include "services/stowline-worker/archive/pull_refs.h"

#include <algorithm>

#include "platform/workers/workers.h"
#include "services/stowline-worker/engine/plan.h"
#include "services/stowline-worker/settings/defaults.h"
#include "services/stowline-worker/settings/gist.h"

namespace stw::engine {
namespace {

struct Listing {
  std::string fingerprint;
  Error err;
};

Listing ListPullRefs(const Engine& engine, const Context& ctx, const Item& item) {
  if (!engine.PullRefs) return {"", Errorf("no way to list a remote's refs")};
  auto listed = ListRemote(engine, ctx, item, engine.PullRefs);
  if (!listed) return {"", listed.error()};
  return {std::move(*listed), {}};
}

// Whether an item's heads are listed in this run: only an unchanged bundle's
// (any other item is archived, or holds no pull-request heads, as a gist),
// once its
// last listing is old enough, or when its archive was made without them.
bool Due(const Item& item, const Options& options, TimePoint now) {
  if (item.act != Action::kSkip || item.code != Code::kUnchanged || item.prev == nullptr ||
      options.Format != settings::kBundle || settings::IsGistName(item.name))
    return false;
  const state::PullRefs& kept = item.prev->PullRefs;
  return kept.Fingerprint.empty() || now - kept.CheckedAt >= settings::kPullRefsCheckEvery;
}

void Choose(Item& item, const Listing& listing, TimePoint now) {
  const auto set = [&item](Code code, std::string reason) {
    item.act = Action::kBackup;
    item.code = code;
    item.reason = std::move(reason);
  };
  if (listing.err) {
    item.probe_err = listing.err.Message();
    return set(Code::kPullRefsUnchecked,
               "the pull request refs could not be listed: " + item.probe_err);
  }
  const std::string& kept = item.prev->PullRefs.Fingerprint;
  // An archive made without them holds none.
  const std::string held = kept.empty() ? archive::PullRefsFingerprint({}) : kept;
  if (listing.fingerprint != held) {
    return set(Code::kPullRefsChanged, kept.empty()
                                           ? "the archive does not hold the pull request refs yet"
                                           : "pull request refs changed since the last backup");
  }
  item.pulls = state::PullRefs{listing.fingerprint, now};
}

}  // namespace

void PlanPullRefs(const Engine& engine, const Context& ctx, Plan& plan, const Options& options) {
  const TimePoint now = NowOf(engine);
  std::vector<size_t> due;
  for (size_t i = 0; i < plan.items.size(); ++i) {
    if (Due(plan.items[i], options, now)) due.push_back(i);
  }
  std::vector<Listing> listings(due.size());
  RunWorkers(due.size(), static_cast<size_t>(std::max(options.Concurrency, 1)),
             [&](size_t i) { listings[i] = ListPullRefs(engine, ctx, plan.items[due[i]]); });
  for (size_t i = 0; i < due.size(); ++i) Choose(plan.items[due[i]], listings[i], now);
}

}  // namespace stw::engine
