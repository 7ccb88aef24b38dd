/*
 * Turns what happened to each item into a row in the state store, a record beside its archive in
 * the sink, and the counts of the run's summary. Planned outcomes enter through RecordPlanned, and
 * the results of the work through Finish, Fail and Unchanged; all of them go through Save, which
 * writes the sink, then the store, then saved_. Reads lay saved_ over the rows loaded at the
 * start, so they see what this run has saved. The methods here take no lock, so calls that change
 * this state must not overlap. TakeSummary moves the counts out and belongs at the end.
 */
#include <fmt/format.h>

#include <algorithm>

#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/engine/run_parts.h"
#include "services/stowline-worker/state/record.h"

namespace stw::engine {
void Tell(const Engine& engine, const Context& ctx, logging::Level level,
          const std::string& message, const std::string& repository) {
  // Does nothing without telemetry. Messages about the run as a whole pass an empty repository.
  if (engine.Telemetry) engine.Telemetry->Log(ctx, level, message, repository);
}

// The rows must arrive sorted by FullName and without duplicates: Find searches them by halving
// and ForEachRow merges them with saved_.
Recorder::Recorder(const Engine& engine, const Options& options, std::vector<state::Repo> rows,
                   Batch& batch)
    : engine_(engine),
      options_(options),
      log_(LoggerOf(engine)),
      records_(engine, options, batch),
      loaded_(std::move(rows)) {}

// The pointer leads into saved_ or loaded_. Do not hold it across a Save, which may overwrite the
// row, or an EndGroup, which may erase it.
const state::Repo* Recorder::Find(std::string_view name) const {
  if (auto it = saved_.find(name); it != saved_.end()) return &it->second;
  const auto it =
      std::lower_bound(loaded_.begin(), loaded_.end(), name,
                       [](const state::Repo& row, std::string_view n) { return row.FullName < n; });
  // The search stops at the first name not below the wanted one, so equality has to be checked:
  // looking for o/b among o/a and o/c stops at o/c and must give null.
  return it != loaded_.end() && it->FullName == name ? &*it : nullptr;
}

// Visits each current row once, in name order, by merging two sorted sequences. With a and c
// loaded, and b and c saved, it visits a, the saved b, then the saved c in place of the loaded
// one.
template <typename Visit>
void Recorder::ForEachRow(Visit visit) const {
  auto saved = saved_.begin();
  for (const auto& row : loaded_) {
    for (; saved != saved_.end() && saved->first < row.FullName; ++saved) visit(saved->second);
    if (saved != saved_.end() && saved->first == row.FullName) {
      visit(saved->second);  // saved by this run over the loaded row
      ++saved;
    } else {
      visit(row);
    }
  }
  // What remains was saved under names that sort after the last loaded row; with nothing loaded,
  // that is all of saved_.
  for (; saved != saved_.end(); ++saved) visit(saved->second);
}

// Starts from the newest row known, so whatever is not set here, such as the key and size of the
// stored archive, carries over. Callers then change only what their outcome affects.
state::Repo Recorder::RowOf(const Item& item) const {
  state::Repo row;
  if (const state::Repo* current = Find(item.name)) {
    row = *current;
  } else if (item.prev != nullptr) {
    row = *item.prev;
  }
  row.FullName = item.name;
  row.DisplayName = item.repo.FullName;
  row.Private = item.repo.Private;
  row.Starred = item.repo.Starred;
  // Filled in only when blank, because the row may still describe an archive stored in an earlier
  // format. Finished sets it once a new outcome is known.
  if (row.ArchiveFormat.empty()) row.ArchiveFormat = FormatOf(item, options_);
  // An item in the plan is no longer missing, so the wait before pruning must start afresh if it
  // disappears again.
  row.MissingSince.reset();
  return row;
}

// Keeps the copy of the row in the sink current. Rows without an archive key have nothing to
// describe and count as success.
stw::Status Recorder::Record(const Context& ctx, const state::Repo& row) {
  if (!records_.On() || row.ArchiveKey.empty()) return Ok();
  const auto written = in_sink_.find(row.FullName);
  // A record written but not yet saved is the better guide to what the sink holds. A Record
  // followed by a Save of the same row therefore writes to the sink once.
  const state::Repo* known = written != in_sink_.end() ? &written->second : Find(row.FullName);
  if (known != nullptr && state::SameRecord(*known, row)) return Ok();
  STW_TRY(records_.Write(ctx, row));
  in_sink_.insert_or_assign(row.FullName, row);
  return Ok();
}

// Writes records for archives stored before records were kept. A marker in the sink ends the job
// for good, so later runs return after one question.
void Recorder::RecordAll(const Context& ctx) {
  if (!records_.On()) return;
  auto started = records_.Started(ctx);
  if (started && *started) return;
  // An error from Started is passed on as if the listing had failed, so both end in the same
  // warning.
  auto stored = started ? records_.Stored(ctx) : stw::Fail(started.error());
  if (!stored) {
    log_.Warn(ctx, "Could not list the records the sink keeps; the next run tries again",
              {{"error", stored.error()}});
    return;
  }
  int written = 0;
  Error failed;
  ForEachRow([&](const state::Repo& row) {
    // The walk cannot be stopped, so after the first failure the remaining rows fall through here.
    // Records already in the sink are passed over, which lets a later run go on where this one
    // broke off.
    if (failed || row.ArchiveKey.empty() || stored->contains(state::RecordKey(row.ArchiveKey)))
      return;
    if (Status put = records_.Write(ctx, row); !put) {
      failed = put.error();
    } else {
      ++written;
    }
  });
  // Marked only after every write succeeded. A marker set earlier would leave the remaining
  // archives without records, since later runs would not look again.
  if (!failed) {
    if (Status marked = records_.MarkStarted(ctx); !marked) failed = marked.error();
  }
  if (failed) {
    log_.Warn(ctx,
              "Could not store the records of the archives stored before; the next run tries again",
              {{"error", failed}});
    return;
  }
  log_.Info(
      ctx, "Records stored beside the archives stored before, so that the sink alone restores them",
      {{"count", written}});
}

// The sink goes first: if its record cannot be written, the store keeps its old row, and the
// repository is backed up again. False means the row was not recorded, and that has already been
// logged and counted.
bool Recorder::Save(const Context& ctx, const state::Repo& row) {
  if (Status recorded = Record(ctx, row); !recorded) {
    NotRecorded(ctx, row.DisplayName, recorded.error());
    return false;
  }
  in_sink_.erase(row.FullName);  // the saved row is known from here on
  if (auto saved = engine_.State->Save(ctx, row); !saved) {
    NotRecorded(ctx, row.DisplayName, saved.error());
    return false;
  }
  // Remembers what saved_ held before the group, at the first save of a name only. If X was saved
  // earlier and the group saves Y and then Z, undoing must bring back X, not Y.
  if (grouped_ && !group_.contains(row.FullName)) {
    const auto before = saved_.find(row.FullName);
    group_.emplace(
        row.FullName,
        Grouped{row.DisplayName, before != saved_.end() ? std::optional<state::Repo>(before->second)
                                                        : std::nullopt});
  }
  // Changed only once the store took the row, so Find does not report a row that was refused.
  saved_.insert_or_assign(row.FullName, row);
  return true;
}

void Recorder::NotRecorded(const Context& ctx, const std::string& repository, const Error& err) {
  // This count makes Clean false and adds a problem to the summary.
  ++state_errors_;
  log_.Error(ctx, "Could not record the repository state; it will be backed up again",
             {{"repository", repository}, {"error", err}});
}

// If the store cannot open a group, grouped_ stays false: each row is then saved by itself, and
// EndGroup has nothing to commit.
void Recorder::BeginGroup() { grouped_ = engine_.State->BeginGroup().has_value(); }

// Within a group, a successful Save is provisional until the commit. When that fails, every row of
// the group is reported and saved_ goes back to what it held before.
bool Recorder::EndGroup(const Context& ctx) {
  if (!grouped_) return true;
  grouped_ = false;
  const auto group = std::move(group_);
  // A map that was moved from may hold anything, so it is emptied explicitly before the next
  // group.
  group_.clear();
  const auto committed = engine_.State->CommitGroup();
  if (committed) return true;
  for (const auto& [name, saved] : group) {
    NotRecorded(ctx, saved.display_name, committed.error());
    if (saved.before) {
      saved_.insert_or_assign(name, *saved.before);
    } else {
      // Nothing had been saved under this name before the group, so erasing the entry lets the
      // loaded row, if there is one, show through again.
      saved_.erase(name);
    }
  }
  return false;
}

state::Repo Recorder::Finished(const Item& item, state::Repo row) const {
  // After a plain failure the earlier archive is still the stored one, so its format stays on the
  // row. An item stopped part-way did store something and takes the new format.
  if (row.Status != state::kFailed || !item.stopped.empty()) {
    row.ArchiveFormat = FormatOf(item, options_);
    // Where this archive was made from: a failure leaves it where it was,
    // but for a reading stopped part-way, whose stored part it describes.
    if (item.kind != nullptr) row.RemoteRefs = item.refs;
  }
  return row;
}

// Counts the outcome whether or not the row could be saved; the result tells only about the save.
bool Recorder::Finish(const Context& ctx, const Item& item, state::Repo row, nanoseconds duration,
                      const std::string& head, int64_t size, int64_t cloned,
                      engine::Phases phases) {
  row = Finished(item, std::move(row));
  const bool saved = Save(ctx, row);
  // Counted before the split by kind, so a failed companion also makes Clean false.
  if (row.Status == state::kFailed) ++failed_;
  if (item.kind != nullptr) {
    // A kind's outcome is counted and logged apart; the run's repository
    // results and progress never include it.
    CompanionCounts& counts = CountsOf(summary_, *item.kind);
    const bool ok = row.Status == state::kOK;
    // Exactly one counter goes up. Refusal is tested first because such a row is also ok and would
    // otherwise count as backed up; any status not named here counts as failed.
    ++(ok && !item.refused.empty()      ? counts.NotPermitted
       : ok                             ? counts.BackedUp
       : row.Status == state::kEmpty    ? counts.NoPages
       : row.Status == state::kTooLarge ? counts.TooLarge
                                        : counts.Failed);
    return saved;
  }
  outcomes_[item.name] = row.Status;
  if (row.Status == state::kOK) ++summary_.BackedUp;
  if (row.Status == state::kEmpty) ++summary_.Empty;
  if (row.Status == state::kFailed) ++summary_.Failed;
  if (row.Status == state::kTooLarge) ++summary_.TooLarge;
  RepoResult result{item.repo.FullName,
                    row.Status,
                    head,
                    size,
                    duration,
                    row.LastError,
                    std::string(CodeName(item.code)),
                    item.stat,
                    phases,
                    cloned};
  archived_[item.name] = result;
  if (engine_.Telemetry) {
    engine_.Telemetry->Result(ctx, result);
    // Sent after the counters moved, so the progress includes this item.
    engine_.Telemetry->Progress(ctx, {summary_.BackedUp, summary_.Failed, summary_.Skipped()});
  }
  return saved;
}

void Recorder::Fail(const Context& ctx, const Item& item, TimePoint start, nanoseconds duration,
                    const Error& err) {
  // Built on the existing row, so a failed attempt does not lose track of the archive stored
  // before it.
  state::Repo row = RowOf(item);
  row.Status = state::kFailed;
  row.LastAttemptAt = start;
  row.LastError = err.Message();
  Finish(ctx, item, row, duration, "", 0, 0, {});
  const std::string message(WordsOf(item.kind).failed);
  log_.Error(ctx, message, {{"repository", item.repo.FullName}, {"error", err}});
  // For a repository, Finish has already sent telemetry a result with the error. For a companion
  // it sends none, so the failure is told here.
  if (item.kind != nullptr)
    Tell(engine_, ctx, logging::Level::kError, message + ": " + err.Message(), item.repo.FullName);
}

// Records what the plan settled without any work. Items to back up are passed over, as their
// outcome arrives later through Finish or Fail.
void Recorder::RecordPlanned(const Context& ctx, const Plan& plan) {
  std::vector<std::string> withheld;
  std::vector<const Item*> noted;  // unchanged, with something new to record
  for (const auto& item : plan.items) {
    switch (item.act) {
      case Action::kSkip:
        // An unchanged item keeps its last outcome, such as empty or too_large. A disabled one was
        // not looked at, so it gets none.
        if (item.prev != nullptr && !item.repo.Disabled) outcomes_[item.name] = item.prev->Status;
        // A listing of its pull-request heads, or a change of why it is listed.
        if (item.pulls || (item.prev != nullptr && item.prev->Starred != item.repo.Starred))
          noted.push_back(&item);
        ++summary_.Unchanged;
        break;
      case Action::kWithhold: {
        state::Repo row = RowOf(item);
        row.Status = state::kWithheld;
        row.Private = true;
        Save(ctx, row);
        outcomes_[item.name] = std::string(state::kWithheld);
        ++summary_.Withheld;
        withheld.push_back(item.repo.FullName);
        break;
      }
      case Action::kDefer:
        // No row is written, so a later run decides on the same facts again.
        ++summary_.Deferred;
        break;
      case Action::kBackup:
        break;
    }
  }
  if (!withheld.empty()) {
    log_.Warn(ctx, "Private repositories withheld",
              {{"reason", options_.WithheldReason},
               {"count", withheld.size()},
               {"repositories", withheld}});
    Tell(engine_, ctx, logging::Level::kWarn,
         fmt::format("{} private repositories withheld: {}", withheld.size(),
                     options_.WithheldReason),
         "");
  }
  if (!noted.empty()) {
    BeginGroup();  // one commit for all
    for (const Item* item : noted) {
      state::Repo row = RowOf(*item);
      if (item->pulls) row.PullRefs = *item->pulls;
      Save(ctx, row);
    }
    EndGroup(ctx);
  }
  const TimePoint now = NowOf(engine_);
  // One time serves the companions and the repositories, so everything found missing in this run
  // is marked with the same moment.
  RecordPlannedCompanions(ctx, plan, now);
  for (const auto& missing : plan.newly_missing) MarkMissing(ctx, plan, missing, now);
  summary_.Listed = plan.listed;
  summary_.InScope = static_cast<int>(plan.items.size());
  summary_.Missing = static_cast<int>(plan.missing.size());
  summary_.NewlyMissing = static_cast<int>(plan.newly_missing.size());
  summary_.LeftOut = static_cast<int>(plan.left_out.size());
  summary_.Problems = plan.problems;
}

// Does for companions what RecordPlanned does for repositories, but counts by kind. Each item must
// have a kind, and each missing name must belong to a configured one, as both pointers are
// followed unchecked.
void Recorder::RecordPlannedCompanions(const Context& ctx, const Plan& plan, TimePoint now) {
  for (const auto& item : plan.companions) {
    CompanionCounts& counts = CountsOf(summary_, *item.kind);
    ++counts.InScope;
    if (item.act == Action::kWithhold) {
      state::Repo row = RowOf(item);
      row.Status = state::kWithheld;
      row.Private = true;
      Save(ctx, row);
      ++counts.Withheld;
    } else if (item.act == Action::kSkip && item.empty_remote) {
      // Recorded once, so that the row says why no archive is stored.
      if (item.prev == nullptr || item.prev->Status != state::kEmpty ||
          !item.prev->RemoteRefs.empty()) {
        state::Repo row = RowOf(item);
        row.Status = state::kEmpty;
        row.LastError.clear();
        row.LastAttemptAt = now;
        row.RemoteRefs.clear();
        Save(ctx, row);
      }
      ++counts.NoPages;
    } else if (item.act == Action::kSkip) {
      ++counts.Unchanged;
    }
  }
  for (const auto& missing : plan.newly_missing_companions) MarkMissing(ctx, plan, missing, now);
  for (const auto& missing : plan.missing_companions)
    ++CountsOf(summary_, *KindOf(engine_.Kinds, missing.FullName)).Missing;
  for (const auto& missing : plan.newly_missing_companions)
    ++CountsOf(summary_, *KindOf(engine_.Kinds, missing.FullName)).NewlyMissing;
}

// For a companion found unchanged during the work itself. The row is written only if its status,
// refs or refusal differ, so a quiet run costs no write and LastAttemptAt keeps its older time.
void Recorder::Unchanged(const Context& ctx, const Item& item, TimePoint start) {
  const state::Repo* prev = Find(item.name);
  if (prev == nullptr || prev->Status != state::kOK || prev->RemoteRefs != item.refs ||
      prev->LastError != item.refused) {
    state::Repo row = RowOf(item);
    row.Status = state::kOK;
    row.LastError = item.refused;
    row.RemoteRefs = item.refs;
    row.LastAttemptAt = start;
    Save(ctx, row);
  }
  CompanionCounts& counts = CountsOf(summary_, *item.kind);
  // A refusal is kept as LastError on a row that is otherwise ok, and is counted apart from the
  // truly unchanged.
  ++(item.refused.empty() ? counts.Unchanged : counts.NotPermitted);
}

CompanionCounts& Recorder::Counts(const Kind& kind) { return CountsOf(summary_, kind); }

// emplace reports whether the word was new, so just the first call with a given word returns true.
bool Recorder::FirstTime(std::string_view what) { return said_.emplace(what).second; }

bool Recorder::Clean() const {
  return failed_ == 0 && summary_.Problems.empty() && state_errors_ == 0;
}

// Returns copies, so later saves do not alter what the caller is working through.
std::vector<state::Repo> Recorder::RowsWithGenerations() const {
  std::vector<state::Repo> rows;
  ForEachRow([&rows](const state::Repo& row) {
    if (!row.Generations.empty()) rows.push_back(row);
  });
  return rows;
}

// Returns pointers into loaded_ and saved_, so use the list before the next save.
std::vector<const state::Repo*> Recorder::CurrentRows() const {
  std::vector<const state::Repo*> rows;
  // An upper bound: a name both loaded and saved is listed once, so five loaded and two saved rows
  // give at most seven.
  rows.reserve(loaded_.size() + saved_.size());
  ForEachRow([&rows](const state::Repo& row) { rows.push_back(&row); });
  return rows;
}

// Collects the keys held by current rows of this kind, leaving out the rows named in except.
std::set<std::string> Recorder::KeysNamed(const Kind& kind,
                                          const std::set<std::string>& except) const {
  std::set<std::string> keys;
  ForEachRow([&](const state::Repo& row) {
    if (!kind.Names(row.FullName) || except.contains(row.FullName)) return;
    for (std::string& key : kind.KeysOf(row)) keys.insert(std::move(key));
  });
  return keys;
}

// Tells whether a row of another name holds the same archive key; the row called name itself does
// not count.
bool Recorder::RecordedByOther(const std::string& key, const std::string& name) const {
  bool recorded = false;
  ForEachRow([&](const state::Repo& row) {
    recorded = recorded || (row.FullName != name && row.ArchiveKey == key);
  });
  return recorded;
}

// Moves the counts and outcomes out, leaving the recorder's own copies spent. The reasons and
// check results are counted afresh from the plan.
Summary Recorder::TakeSummary(const Plan& plan) {
  Summary s = std::move(summary_);
  s.Outcomes = std::move(outcomes_);
  const Summary counted = plan.DryRunSummary(engine_.Kinds);
  s.Reasons = counted.Reasons;
  s.StatOutcomes = counted.StatOutcomes;
  for (const auto& kind : engine_.Kinds) {
    if (const int failed = CountsOf(s, *kind).Failed; failed > 0)
      s.Problems.push_back(fmt::format(fmt::runtime(kind->Words().problem), failed));
  }
  if (state_errors_ > 0) {
    s.Problems.push_back(fmt::format(
        "the state of {} repositories could not be recorded; they will be backed up again",
        state_errors_));
  }
  ForEachRow([&s](const state::Repo& row) {  // key-name order
    if (row.ArchiveKey.empty()) return;
    ++s.Archives.Count;
    // A chain's increments are stored bytes of the same archive.
    s.Archives.TotalBytes += row.ArchiveSize + row.Chain.IncrementBytes();
    // Compares the base archive alone. With one of 100 bytes plus 30 of increments and another of
    // 110, the total is 240 and the largest is 110.
    if (row.ArchiveSize > s.Archives.LargestBytes) {  // a tie keeps the first in key-name order
      s.Archives.LargestBytes = row.ArchiveSize;
      s.Archives.LargestKey = row.ArchiveKey;
    }
  });
  return s;
}

}  // namespace stw::engine
