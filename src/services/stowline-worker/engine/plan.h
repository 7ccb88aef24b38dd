// Planning: what the run does with every repository and why (private to
// engine).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/githubapi/releases.h"
#include "services/stowline-worker/engine/engine.h"

namespace stw::engine {

enum class Action { kBackup = 0, kSkip = 1, kWithhold = 2, kDefer = 3 };
std::string_view ActionName(Action action);

// Why an item is planned as it is: its word is what results, the summary's
// reasons and research samples carry. The engine's own are below; a kind
// defines its own beside it, with a word no other code has. kNone, an item
// not yet decided, has the empty word.
struct Code {
  std::string_view word;
  bool operator==(const Code& other) const { return word == other.word; }

  static const Code kNone;
  static const Code kNew;
  static const Code kForced;
  static const Code kDisabled;
  static const Code kWithheld;
  static const Code kOverLimit;
  static const Code kPreviousFailed;
  static const Code kRelisted;
  static const Code kNoLongerWithheld;
  static const Code kFormatChanged;
  static const Code kPushed;
  static const Code kKeyChanged;
  static const Code kSinkAcceptsLarge;
  static const Code kEmptyUnchanged;
  static const Code kTooLargeUnchanged;
  static const Code kUnchanged;
  static const Code kArchiveMissing;
  static const Code kArchiveUnchecked;
  static const Code kArchiveDiffers;
  static const Code kArchiveDamaged;
  static const Code kPullRefsChanged;
  static const Code kPullRefsUnchecked;
  static const Code kChainStale;
};
inline constexpr Code Code::kNone{""};
inline constexpr Code Code::kNew{"new"};
inline constexpr Code Code::kForced{"forced"};
inline constexpr Code Code::kDisabled{"disabled"};
inline constexpr Code Code::kWithheld{"withheld"};
inline constexpr Code Code::kOverLimit{"over_limit"};
inline constexpr Code Code::kPreviousFailed{"previous_failed"};
inline constexpr Code Code::kRelisted{"relisted"};
inline constexpr Code Code::kNoLongerWithheld{"no_longer_withheld"};
inline constexpr Code Code::kFormatChanged{"format_changed"};
inline constexpr Code Code::kPushed{"pushed"};
inline constexpr Code Code::kKeyChanged{"key_changed"};
inline constexpr Code Code::kSinkAcceptsLarge{"sink_accepts_large"};
inline constexpr Code Code::kEmptyUnchanged{"empty_unchanged"};
inline constexpr Code Code::kTooLargeUnchanged{"too_large_unchanged"};
inline constexpr Code Code::kUnchanged{"unchanged"};
inline constexpr Code Code::kArchiveMissing{"archive_missing"};
inline constexpr Code Code::kArchiveUnchecked{"archive_unchecked"};
inline constexpr Code Code::kArchiveDiffers{"archive_differs"};
inline constexpr Code Code::kArchiveDamaged{"archive_damaged"};
inline constexpr Code Code::kPullRefsChanged{"pull_refs_changed"};
inline constexpr Code Code::kPullRefsUnchecked{"pull_refs_unchecked"};
inline constexpr Code Code::kChainStale{"chain_stale"};

inline std::string_view CodeName(Code code) { return code.word; }

class Kind;

struct Item {
  discovery::Repo repo;
  std::string name;  // the key name: the display name in lower case
  std::string key;
  Error key_err;
  // The state row planning saw, or null. Rows stay in place from planning
  // to the run's end (the run's recorder keeps them), so items point there.
  const state::Repo* prev = nullptr;
  // What is kept beside a repository under a row of its own; null: the
  // repository itself.
  const Kind* kind = nullptr;
  Action act = Action::kBackup;
  Code code = Code::kNone;
  std::string reason;
  std::string stat;
  bool probed = false;
  // Its remote holds nothing to archive (a wiki without pages): recorded as
  // empty, and counted apart.
  bool empty_remote = false;
  // refs: where a kind's item was left, in the kind's own format (a refs
  // fingerprint, reading checkpoints, a manifest).
  std::string head, refs, probe_err;
  std::string refused;  // a reading: GitHub's answer to a listing it refused
  // a reading: the rate limit that stopped it part-way; what was
  // read is stored and recorded, and the item counts as failed.
  std::string stopped;
  // A repository whose pull-request heads planning listed and found as its
  // archive holds them: recorded with the time of the listing.
  std::optional<state::PullRefs> pulls;
  // A repository's: the position in Plan::companions of the item made with
  // its archive (whose objects its archive's fetch brings).
  std::optional<size_t> with_archive;
  // A reading kind's item: the one reading of its repository's
  // releases that both serve, when both are read.
  std::shared_ptr<githubapi::SharedReleases> releases;
  // Forced over what planning finds unchanged: its stored archive is read
  // back in full, and the archive made again is stored only when that check
  // fails or its content changed, so that a forced run makes no generation.
  bool recheck = false;
  // Planning doubted the stored archive only because the sink lost its
  // checksum record: its content may be whole, and the state's digest checks it.
  bool checksum_lost = false;
};

// The pruned counter of a repository's archives (kind null) or a kind's.
int& PrunedOf(Summary& summary, const Kind* kind);

// The format an item's archive is made in: a kind's own, or the run's.
std::string_view FormatOf(const Item& item, const Options& options);

// The key an archive is stored under: with encryption on, its archive key
// with archive::kEncryptedSuffix after it.
Result<std::string> StoredKey(Result<std::string> key, const Options& options);

// The source an item is cloned or probed from.
archive::Source SourceOf(const Item& item, const discovery::CloneSpec& clone);

// What list answers for the item's remote (a listing of its refs), within
// settings::kProbeTimeout.
template <typename T>
stw::Result<T> ListRemote(
    const Engine& engine, const Context& ctx, const Item& item,
    const std::function<stw::Result<T>(const Context&, const archive::Source&)>& list) {
  auto [bounded, cancel] = WithTimeout(
      ctx, std::chrono::duration_cast<Context::Clock::duration>(settings::kProbeTimeout));
  STW_ASSIGN_OR_RETURN(const discovery::CloneSpec clone, engine.Transport(bounded, item.repo));
  return list(bounded, SourceOf(item, clone));
}

enum class Presence { kNotChecked = 0, kGone = 1, kStillThere = 2, kRenamed = 3, kUnknown = 4 };

struct LookupAnswer {
  Presence presence = Presence::kNotChecked;
  std::string name;
  bool is_private = false;
  bool starred = false;  // asked whether the token owner still stars it
  bool gist = false;
  Error err;
  std::string String() const;
};

struct PruneItem {
  state::Repo row;
  bool del = false;
  std::string reason;
  // Deleted because the repository was renamed or transferred to a name
  // whose same archive is backed up.
  bool moved = false;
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
  // What is kept beside the items (the items of every kind), and the
  // recorded companions whose repository GitHub no longer lists; apart from
  // the repositories, which keep their counters.
  std::vector<Item> companions;
  std::vector<state::Repo> missing_companions;
  std::vector<state::Repo> newly_missing_companions;
  std::vector<state::Repo> rows;
  std::vector<state::Repo> missing;
  std::vector<state::Repo> newly_missing;
  std::map<std::string, LookupAnswer> found;
  // What GitHub answered, by what it was asked about: a repository and the
  // companions beside it are one question.
  std::map<std::string, LookupAnswer> asked;
  std::vector<state::Repo> left_out;
  // Listed repositories a filter keeps out of scope, with the reason.
  std::vector<std::pair<std::string, std::string>> filtered;
  std::vector<PruneItem> prune;
  std::map<std::string, std::optional<TimePoint>>
      keep_until;  // nullopt: missing since an unknown time
  std::string prune_refused;
  std::vector<std::string> problems;
  std::vector<LegacyGroup> legacy;
  std::vector<size_t> by_key;             // positions in items with a key, ordered by key
  std::vector<size_t> companions_by_key;  // the same for companions

  // Whether a listed repository's or a kind's archive is stored under key in
  // this run.
  bool Plans(std::string_view key) const;

  // The dry-run report and summary.
  void Print(std::ostream& out, const Options& options,
             const std::vector<std::shared_ptr<const Kind>>& kinds) const;
  Summary DryRunSummary(const std::vector<std::shared_ptr<const Kind>>& kinds) const;
};

// The reason shown for an item. That of an unchanged repository, the common
// case, is worded only here, when shown.
std::string ReasonText(const Item& item);

struct Decision {
  Action act;
  Code code;
  std::string reason;
};

// Change detection for an item that has a state row; changed is a kind's
// own finding that what it archives changed, weighed after the format.
Decision Decide(const Item& item, std::string_view format, int64_t max_archive_size,
                const std::optional<Decision>& changed = std::nullopt);

// find_row answers the position in rows of a key name.
using RowFinder = std::function<std::optional<size_t>(std::string_view)>;

// Lists the pull-request heads of the unchanged repositories whose last
// listing is settings::kPullRefsCheckEvery old or older (BACKUP_CONCURRENCY
// at a time); one whose heads differ from its archive's is backed up.
void PlanPullRefs(const Engine& engine, const Context& ctx, Plan& plan, const Options& options);

// Marks the recorded rows of kinds whose repository is listed (in scope or
// not) as listed; the others go missing with their repository.
void ListKindRows(const Engine& engine, const Plan& plan,
                  const std::vector<std::string>& filtered_names,
                  const std::vector<state::Repo>& rows, std::vector<bool>& listed);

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
