// Planning: what the run does with every repository and why (private to
// engine).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/stowline-worker/engine/engine.h"

namespace stw::engine {

enum class Action { kBackup = 0, kSkip = 1, kWithhold = 2, kDefer = 3 };
std::string_view ActionName(Action action);

struct Item {
  discovery::Repo repo;
  std::string name;  // the key name: the display name in lower case
  std::string key;
  Error key_err;
  state::Repo prev;
  bool has_prev = false;
  Action act = Action::kBackup;
  std::string code;
  std::string reason;
  std::string stat;
  bool probed = false;
  std::string head, refs, probe_err;
};

enum class Presence { kNotChecked = 0, kGone = 1, kStillThere = 2, kRenamed = 3, kUnknown = 4 };

struct LookupAnswer {
  Presence presence = Presence::kNotChecked;
  std::string name;
  bool is_private = false;
  Error err;
  std::string String() const;
};

struct PruneItem {
  state::Repo row;
  bool del = false;
  std::string reason;
};

struct LegacyGroup {
  std::string key;
  std::vector<std::string> keys;
  bool done = false;
};

struct Plan {
  int listed = 0;
  bool scoped = false;
  std::vector<Item> items;
  std::vector<state::Repo> rows;
  std::vector<state::Repo> missing;
  std::vector<state::Repo> newly_missing;
  std::map<std::string, LookupAnswer> found;
  std::vector<state::Repo> left_out;
  // Listed repositories a filter keeps out of scope, with the reason.
  std::vector<std::pair<std::string, std::string>> filtered;
  std::vector<PruneItem> prune;
  std::map<std::string, std::optional<TimePoint>>
      keep_until;  // nullopt: missing since an unknown time
  std::string prune_refused;
  std::vector<std::string> problems;
  std::vector<LegacyGroup> legacy;
  std::vector<size_t> by_key;  // positions in items with a key, ordered by key

  // Whether a listed repository's archive is stored under key in this run.
  bool Plans(std::string_view key) const;

  // The dry-run report and summary.
  void Print(std::ostream& out, const Options& options) const;
  Summary DryRunSummary() const;
};

inline constexpr std::string_view kUnchanged = "unchanged";

// The reason shown for an item. That of an unchanged repository, the common
// case, is worded only here, when shown.
std::string ReasonText(const Item& item);

struct Decision {
  Action act;
  std::string code;
  std::string reason;
};

// Change detection for an item that has a state row.
Decision Decide(const Item& item, std::string_view format, int64_t max_archive_size);

// Plans the run; the only error is an --only name that GitHub does not list.
stw::Result<Plan> MakePlan(const Engine& engine, const Context& ctx,
                           std::vector<discovery::Repo> listed, std::vector<state::Repo> rows,
                           const Options& options);

// Display names of the first five rows, then "and N more".
std::string Names(const std::vector<state::Repo>& rows);

// Entries trimmed, lower-cased, empty ones dropped.
std::set<std::string> LowerSet(const std::vector<std::string>& list);

// Asks GitHub about one state row.
LookupAnswer AskGitHub(const Engine& engine, const Context& ctx, const state::Repo& row);

logging::Logger LoggerOf(const Engine& engine);
TimePoint NowOf(const Engine& engine);
// The UTC date of t, year-month-day.
std::string Date(TimePoint t);

}  // namespace stw::engine
