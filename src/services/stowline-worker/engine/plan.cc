#include "services/stowline-worker/engine/plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/engine/plan_parts.h"
#include "services/stowline-worker/settings/gist.h"
#include "services/stowline-worker/settings/repo_filter.h"
#include "services/stowline-worker/settings/size.h"

namespace stw::engine {
namespace {

std::string Lower(std::string_view s) { return text::ToLower(s); }

}  // namespace

logging::Logger LoggerOf(const Engine& engine) {
  return engine.Log ? *engine.Log : logging::Default();
}

TimePoint NowOf(const Engine& engine) {
  return engine.Now ? engine.Now() : std::chrono::system_clock::now();
}

std::string Date(TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string Names(const std::vector<state::Repo>& rows) {
  std::string out;
  for (size_t i = 0; i < rows.size() && i < 5; ++i) out += (i ? ", " : "") + rows[i].DisplayName;
  if (rows.size() > 5) out += fmt::format(", and {} more", rows.size() - 5);
  return out;
}

std::set<std::string> LowerSet(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& entry : list) {
    const std::string lowered = Lower(text::TrimSpace(entry));
    if (!lowered.empty()) out.insert(lowered);
  }
  return out;
}

LookupAnswer AskGitHub(const Engine& engine, const Context& ctx, const state::Repo& row) {
  // What is kept beside a repository is gone when its repository is.
  LookupAnswer answer;
  const auto present = [&answer](const stw::Result<bool>& there) {
    if (!there) {
      answer.presence = Presence::kUnknown;
      answer.err = there.error();
    } else {
      answer.presence = *there ? Presence::kStillThere : Presence::kGone;
    }
  };
  if (settings::IsGistName(row.FullName)) {
    answer.gist = true;
    answer.starred = row.Starred;
    answer.name = row.DisplayName;
    if (!engine.GistPresent) {
      present(Fail(Errorf("gists are not listed (BACKUP_GISTS is off)")));
    } else {
      present(engine.GistPresent(ctx, settings::GistID(row.FullName), row.Starred));
    }
    return answer;
  }
  if (row.Starred && engine.Starred) {
    // Listed only as starred: gone once unstarred, whether GitHub has it or not.
    answer.starred = true;
    answer.name = std::string(ParentOf(engine.Kinds, row.DisplayName));
    present(engine.Starred(ctx, answer.name));
    return answer;
  }
  auto found = engine.Lookup(ctx, ParentOf(engine.Kinds, row.DisplayName));
  if (!found) {
    answer.presence = Presence::kUnknown;
    answer.err = found.error();
  } else if (!found->found) {
    answer.presence = Presence::kGone;
  } else {
    answer.name = found->repository.FullName;
    answer.is_private = found->repository.Private;
    answer.presence = Lower(answer.name) == ParentOf(engine.Kinds, row.FullName)
                          ? Presence::kStillThere
                          : Presence::kRenamed;
  }
  return answer;
}

Decision Decide(const Item& item, std::string_view format, int64_t max_archive_size,
                const std::optional<Decision>& changed) {
  const state::Repo& prev = *item.prev;
  if (prev.Status == state::kFailed)
    return {Action::kBackup, Code::kPreviousFailed, "the previous attempt failed"};
  if (prev.Status == state::kMissing)
    return {Action::kBackup, Code::kRelisted, "listed again after being missing"};
  if (prev.Status != state::kOK && prev.Status != state::kEmpty &&
      prev.Status != state::kTooLarge) {
    return {Action::kBackup, Code::kNoLongerWithheld, "no longer withheld"};
  }
  if (prev.ArchiveFormat != format) {
    return {Action::kBackup, Code::kFormatChanged,
            fmt::format("archive format changed from {} to {}", prev.ArchiveFormat, format)};
  }
  if (changed) return *changed;
  if (prev.Status == state::kOK && prev.ArchiveKey == item.key && state::StaleChain(prev)) {
    return {Action::kBackup, Code::kChainStale,
            "its recorded chain of increments is stale (another writer replaced the archive it "
            "was made on); a full archive is made"};
  }
  if (prev.PushedAt != item.repo.PushedAt)
    return {Action::kBackup, Code::kPushed, "pushed since the last backup"};
  if (prev.Status == state::kOK && prev.ArchiveKey != item.key) {
    return {Action::kBackup, Code::kKeyChanged, "the archive key changed"};
  }
  if (prev.Status == state::kTooLarge && max_archive_size == 0) {
    return {Action::kBackup, Code::kSinkAcceptsLarge, "the sink accepts large archives"};
  }
  if (prev.Status == state::kEmpty)
    return {Action::kSkip, Code::kEmptyUnchanged, "empty; nothing pushed since"};
  if (prev.Status == state::kTooLarge) {
    return {Action::kSkip, Code::kTooLargeUnchanged,
            "too large for the sink; nothing pushed since"};
  }
  return {Action::kSkip, Code::kUnchanged, ""};  // worded by ReasonText when shown
}

std::string ReasonText(const Item& item) {
  if (item.code != Code::kUnchanged || !item.reason.empty()) return item.reason;
  const auto& pushed = item.prev->PushedAt;
  return "unchanged since " +
         (pushed ? text::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*pushed),
                                       text::Zone::kUTC)
                 : "0001-01-01T00:00:00Z");
}

bool Plan::Plans(std::string_view key) const {
  const auto in = [key](const std::vector<Item>& planned, const std::vector<size_t>& positions) {
    const auto it =
        std::lower_bound(positions.begin(), positions.end(), key,
                         [&planned](size_t i, std::string_view k) { return planned[i].key < k; });
    return it != positions.end() && planned[*it].key == key;
  };
  return in(items, by_key) || in(companions, companions_by_key);
}

int& PrunedOf(Summary& summary, const Kind* kind) {
  return kind == nullptr ? summary.Pruned : CountsOf(summary, *kind).Pruned;
}

std::string_view FormatOf(const Item& item, const Options& options) {
  return item.kind != nullptr ? item.kind->Format() : std::string_view(options.Format);
}

Result<std::string> StoredKey(Result<std::string> key, const Options& options) {
  if (key && !options.EncryptTo.empty()) key->append(archive::kEncryptedSuffix);
  return key;
}

archive::Source SourceOf(const Item& item, const discovery::CloneSpec& clone) {
  return {item.repo.FullName, item.repo.Name, clone.URL, clone.Config, clone.Secrets};
}

namespace {

// An --only name GitHub does not list fails the run, unless the caller
// asked to ignore such names.
Status CheckScope(const std::set<std::string>& scope, const std::set<std::string_view>& listed,
                  const Options& options) {
  std::vector<std::string> unlisted;
  for (const auto& name : scope) {
    if (!listed.contains(name)) unlisted.push_back(name);
  }
  if (unlisted.empty() || options.IgnoreUnlisted) return Ok();
  auto payload = std::make_shared<UnlistedError>();
  payload->Names = unlisted;  // a std::set's order: sorted
  return Fail(Error::WithPayload(
      std::move(payload), fmt::format("--only {}: not listed by GitHub for the configured accounts",
                                      fmt::join(unlisted, ", "))));
}

// What to do with one listed repository; true when its stored archive is
// to be checked.
bool Choose(Item& item, const Options& options, const std::set<std::string>& force,
            int64_t max_size) {
  const discovery::Repo& repo = item.repo;
  const auto set = [&item](Action act, Code code, std::string reason) {
    item.act = act;
    item.code = code;
    item.reason = std::move(reason);
  };
  if (repo.Disabled) {
    set(Action::kSkip, Code::kDisabled,
        item.prev != nullptr && !item.prev->ArchiveKey.empty()
            ? "disabled on GitHub; archive retained"
            : "disabled on GitHub; nothing to clone");
  } else if (repo.Private && !options.AllowPrivate) {
    set(Action::kWithhold, Code::kWithheld,
        options.WithheldReason.empty()
            ? "private repository; the destination is not confirmed private"
            : options.WithheldReason);
  } else if (options.Force || force.contains(item.name)) {
    set(Action::kBackup, Code::kForced, "forced");
    // Over unchanged content its stored archive is read back in full.
    if (item.prev != nullptr && item.prev->Status == state::kOK &&
        Decide(item, options.Format, max_size).code == Code::kUnchanged)
      item.recheck = true;
    return item.recheck;
  } else if (item.prev != nullptr) {
    Decision d = Decide(item, options.Format, max_size);
    set(d.act, d.code, std::move(d.reason));
    return d.act == Action::kSkip && item.prev->Status == state::kOK;
  } else {
    set(Action::kBackup, Code::kNew, "new repository");
  }
  return false;
}

// Backups past --limit wait for a later run.
void DeferOverLimit(Plan& plan, int limit) {
  if (limit <= 0) return;
  int counted = 0;
  for (auto& item : plan.items) {
    if (item.act != Action::kBackup) continue;
    if (++counted > limit) {
      item.act = Action::kDefer;
      item.code = Code::kOverLimit;
      item.reason = fmt::format("over --limit {}; left for a later run", limit);
    }
  }
}

// The recorded repositories GitHub no longer lists.
void FindMissing(const KindList& kinds, const std::vector<state::Repo>& rows,
                 const std::vector<bool>& listed, Plan& plan) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (listed[i]) continue;
    const state::Repo& row = rows[i];
    const bool companion = KindOf(kinds, row.FullName) != nullptr;
    (companion ? plan.missing_companions : plan.missing).push_back(row);
    if (row.Status != state::kMissing)
      (companion ? plan.newly_missing_companions : plan.newly_missing).push_back(row);
  }
}

// Whether a repository listed only as starred is larger than is backed up.
bool OverStarredLimit(const discovery::Repo& repo, const Options& options) {
  return repo.Starred && repo.Size > options.StarredMaxSize / 1024;  // GitHub's size is in KiB
}

// Why a filter keeps a listed repository out of scope; empty when none does.
std::string FilterReason(const discovery::Repo& repo, const Options& options) {
  if (OverStarredLimit(repo, options)) {
    return fmt::format("starred, {} by GitHub's size, over BACKUP_STARRED_MAX_SIZE ({})",
                       settings::FormatSize(repo.Size * 1024),
                       settings::FormatSize(options.StarredMaxSize));
  }
  for (const auto& pattern : options.Exclude) {
    if (settings::MatchPattern(pattern, repo.FullName))
      return "excluded by BACKUP_EXCLUDE pattern " + pattern;
  }
  if (options.SkipForks && repo.Fork) return "fork";
  if (options.SkipArchived && repo.Archived) return "archived";
  return "";
}

}  // namespace

void ListKindRows(const Engine& engine, const Plan& plan,
                  const std::vector<std::string>& filtered_names,
                  const std::vector<state::Repo>& rows, std::vector<bool>& listed) {
  std::vector<std::string_view> names;  // every listed repository, made when first needed
  for (size_t i = 0; i < rows.size(); ++i) {
    if (listed[i] || KindOf(engine.Kinds, rows[i].FullName) == nullptr) continue;
    if (names.empty()) {
      for (const Item& item : plan.items) names.push_back(item.name);
      names.insert(names.end(), filtered_names.begin(), filtered_names.end());
      std::sort(names.begin(), names.end());
    }
    listed[i] =
        std::binary_search(names.begin(), names.end(), ParentOf(engine.Kinds, rows[i].FullName));
  }
}

stw::Result<Plan> MakePlan(const Engine& engine, const Context& ctx,
                           std::vector<discovery::Repo> listed, std::vector<state::Repo> rows,
                           const Options& options) {
  // Per repository, planning makes the item and nothing else: rows are found
  // by name in the ordered rows (items point at them rather than copy them),
  // and keys through positions in items.
  Plan plan;
  plan.listed = static_cast<int>(listed.size());
  // A filtered repository is listed but out of scope: its row counts as
  // listed, so it is never missing or pruned and nothing of it is removed.
  std::vector<std::string> filtered_names;
  const bool starred = std::any_of(listed.begin(), listed.end(),
                                   [](const discovery::Repo& repo) { return repo.Starred; });
  if (!options.Exclude.empty() || options.SkipForks || options.SkipArchived || starred) {
    std::vector<discovery::Repo> kept;
    kept.reserve(listed.size());
    for (auto& repo : listed) {
      std::string reason = FilterReason(repo, options);
      if (reason.empty()) {
        kept.push_back(std::move(repo));
        continue;
      }
      if (OverStarredLimit(repo, options)) {
        LoggerOf(engine).Warn(ctx,
                              "Starred repository skipped: larger than BACKUP_STARRED_MAX_SIZE",
                              {{"repository", repo.FullName},
                               {"size", settings::FormatSize(repo.Size * 1024)},
                               {"limit", settings::FormatSize(options.StarredMaxSize)}});
      }
      filtered_names.push_back(Lower(repo.FullName));
      plan.filtered.emplace_back(repo.FullName, std::move(reason));
    }
    listed = std::move(kept);
  }
  // The store answers in name order; anything else is put in it.
  const auto by_name = [](const state::Repo& a, const state::Repo& b) {
    return a.FullName < b.FullName;
  };
  if (!std::is_sorted(rows.begin(), rows.end(), by_name))
    std::sort(rows.begin(), rows.end(), by_name);
  const auto find_row = [&rows](std::string_view name) -> std::optional<size_t> {
    const auto it = std::lower_bound(
        rows.begin(), rows.end(), name,
        [](const state::Repo& row, std::string_view n) { return row.FullName < n; });
    if (it == rows.end() || it->FullName != name) return std::nullopt;
    return static_cast<size_t>(it - rows.begin());
  };

  const std::set<std::string> scope = LowerSet(options.Only);
  plan.scoped = !scope.empty();
  const std::set<std::string> force = LowerSet(options.ForceRepos);
  int64_t max_size = 0;
  if (const auto* limit = sink::CapabilityOf<sink::MaxArchiveSize>(*engine.Sink))
    max_size = limit->Limit();

  // Grouped before the listed records move into the items.
  LegacyGroups legacy;
  if (options.LegacyCleanup) legacy = GroupLegacy(listed, options);

  std::vector<bool> listed_rows(rows.size());
  for (const auto& name : filtered_names) {
    if (const std::optional<size_t> row = find_row(name)) listed_rows[*row] = true;
  }
  std::set<std::string_view> listed_in_scope;
  std::vector<size_t> to_verify;
  plan.items.reserve(plan.scoped ? scope.size() : listed.size());
  for (auto& listed_repo : listed) {
    std::string name = Lower(listed_repo.FullName);
    const std::optional<size_t> row = find_row(name);
    if (row) listed_rows[*row] = true;
    if (plan.scoped) {
      const auto in_scope = scope.find(name);
      if (in_scope == scope.end()) continue;
      listed_in_scope.insert(*in_scope);
    }
    Item& item = plan.items.emplace_back();
    item.repo = std::move(listed_repo);
    item.name = std::move(name);
    if (auto key = StoredKey(archive::Key(item.repo.Owner.Login, item.repo.Name, options.Format),
                             options)) {
      item.key = std::move(*key);
    } else {
      item.key_err = key.error();
    }
    if (row) item.prev = &rows[*row];
    if (Choose(item, options, force, max_size)) to_verify.push_back(plan.items.size() - 1);
  }
  STW_TRY(CheckScope(scope, listed_in_scope, options));
  if (options.PullRefs) PlanPullRefs(engine, ctx, plan, options);
  for (size_t i = 0; i < plan.items.size(); ++i) {
    if (!plan.items[i].key.empty()) plan.by_key.push_back(i);
  }
  std::sort(plan.by_key.begin(), plan.by_key.end(),
            [&plan](size_t a, size_t b) { return plan.items[a].key < plan.items[b].key; });

  // Kinds checked by their refs first (their listings run while nothing
  // else waits), those made with their repository last: they may still
  // change what their repository's item does.
  std::vector<size_t> companions_to_verify;
  for (const Way way : {Way::kListedRefs, Way::kRead, Way::kWithRepository}) {
    for (const auto& kind : engine.Kinds) {
      if (kind->Planned() != way || !kind->On()) continue;
      const std::vector<size_t> planned =
          kind->Plan(engine, ctx, plan, rows, find_row, options, max_size);
      companions_to_verify.insert(companions_to_verify.end(), planned.begin(), planned.end());
    }
  }
  for (size_t i = 0; i < plan.companions.size(); ++i) {
    if (!plan.companions[i].key.empty()) plan.companions_by_key.push_back(i);
  }
  std::sort(
      plan.companions_by_key.begin(), plan.companions_by_key.end(),
      [&plan](size_t a, size_t b) { return plan.companions[a].key < plan.companions[b].key; });

  std::vector<Item*> verify;
  verify.reserve(to_verify.size() + companions_to_verify.size());
  for (size_t i : to_verify) {
    // Unless its pull-request heads moved: then it is archived anyway.
    if (plan.items[i].act == Action::kSkip || plan.items[i].recheck)
      verify.push_back(&plan.items[i]);
  }
  for (size_t i : companions_to_verify) verify.push_back(&plan.companions[i]);
  VerifyStored(engine, ctx, verify, options.VerifyContent);
  DeferOverLimit(plan, options.Limit);

  if (!plan.scoped) {
    ListKindRows(engine, plan, filtered_names, rows, listed_rows);
    FindMissing(engine.Kinds, rows, listed_rows, plan);
    CheckMissing(engine, ctx, plan);
    if (options.PruneDeleted) PlanPrune(engine, ctx, plan, options);
  }
  if (options.LegacyCleanup) PlanLegacy(legacy, rows, plan);
  plan.rows = std::move(rows);
  return plan;
}

}  // namespace stw::engine
