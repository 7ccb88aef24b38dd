// The dry-run report and summary.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <ctime>

#include "platform/text/rfc3339.h"
#include "platform/text/size.h"
#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/engine/plan.h"
#include "services/stowline-worker/retention/select.h"

namespace stw::engine {
namespace {

// Writes rows of four cells with the first three columns padded to their
// widest cell plus two blanks.
void WriteTable(std::ostream& out, const std::vector<std::array<std::string, 4>>& rows) {
  size_t widths[3] = {0, 0, 0};
  for (const auto& row : rows) {
    for (size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    // Each width is at least the cell's own length, because the loop above took the maximum over
    // the same rows, so the unsigned subtraction cannot wrap. With "REPOSITORY" (10) as the widest
    // cell, a cell of 7 gets 10 + 2 - 7 = 5 blanks.
    for (size_t c = 0; c < 3; ++c) line += row[c] + std::string(widths[c] + 2 - row[c].size(), ' ');
    out << line << row[3] << '\n';
  }
}

// What the retention policy makes of the generations recorded so far,
// newest first per repository.
void PrintGenerations(std::ostream& out, const std::vector<state::Repo>& rows,
                      const settings::KeepPolicy& policy) {
  std::vector<std::array<std::string, 4>> table{{"REPOSITORY", "GENERATION", "SIZE", "KEPT BY"}};
  for (const auto& row : rows) {
    std::vector<TimePoint> made;
    made.reserve(row.Generations.size());
    for (const auto& g : row.Generations) made.push_back(g.Made);
    // The verdicts are read back by generation index, so made must keep the order and length of
    // row.Generations.
    const std::vector<retention::Kept> verdicts = retention::Select(policy, made);
    // Decrementing inside the condition lets the unsigned index run from size - 1 down to 0, and a
    // row without generations is passed over.
    for (size_t i = row.Generations.size(); i-- > 0;) {
      int64_t size = 0;
      for (const auto& link : row.Generations[i].Links) size += link.Size;
      table.push_back({row.DisplayName,
                       text::FormatRFC3339(row.Generations[i].Made, text::Zone::kUTC),
                       text::FormatSize(size), verdicts[i].Text()});
    }
  }
  out << "\nGenerations recorded, and what the retention policy makes of them once a run succeeds:\n";
  // The heading is itself a row, so a table of one row means no generation was found.
  if (table.size() == 1) {
    out << "none yet; each archive stored from now on is one.\n";
    return;
  }
  WriteTable(out, table);
}

std::string SizeOf(const discovery::Repo& repo) {
  // The size counts units of 1024 bytes: 3 is formatted as 3072 bytes.
  return repo.Size > 0 ? text::FormatSize(repo.Size * 1024) : "0 B";
}

}  // namespace

// Rows follow the plan's lists in turn: items, companions, filtered names, missing rows, prune
// entries. A name in both missing and prune gets two rows, one for why it is missing and one for
// what becomes of its archive. The counts below the table come from DryRunSummary, which
// Engine::Run also returns for a dry run, so the two agree.
void Plan::Print(std::ostream& out, const Options& options, const KindList& kinds) const {
  Summary s = DryRunSummary(kinds);
  out << "Dry run: nothing is cloned, stored, recorded or deleted.\n";
  fmt::print(out, "GitHub lists {} repositories, {} in scope; archive format {}.\n\n", listed,
             items.size(), options.Format);
  std::vector<std::array<std::string, 4>> table{{"ACTION", "REPOSITORY", "SIZE", "REASON"}};
  for (const auto& item : items) {
    table.push_back({std::string(ActionName(item.act)), item.repo.FullName, SizeOf(item.repo),
                     ReasonText(item)});
  }
  for (const auto& companion : companions) {
    table.push_back({std::string(ActionName(companion.act)), companion.repo.FullName, "-",
                     ReasonText(companion)});
  }
  for (const auto& [name, reason] : filtered) table.push_back({"filtered", name, "-", reason});
  std::map<std::string, const PruneItem*> pruned;
  // Every entry is indexed, whether or not its archive would be deleted; the prune rows further
  // down give that verdict.
  for (const auto& p : prune) pruned[p.row.FullName] = &p;
  std::vector<const state::Repo*> missing_rows;
  for (const auto* list : {&missing, &missing_companions}) {
    for (const auto& row : *list) missing_rows.push_back(&row);
  }
  for (const state::Repo* missing_row : missing_rows) {
    const state::Repo& row = *missing_row;
    // A name that belongs to a kind is a companion's row, and the wording then refers to the
    // repository it goes with.
    std::string text = KindOf(kinds, row.FullName) != nullptr
                           ? "its repository is no longer listed by GitHub"
                           : "no longer listed by GitHub";
    if (auto it = found.find(row.FullName); it != found.end())
      text += " (" + it->second.String() + ")";
    // The order of these tests matters: keep is declared in the third condition and stays in scope
    // in the later ones, so end() has to be ruled out before keep->second is read. No entry gives
    // plain "retained", an entry without a time gives "unknown time", and an entry with one gives
    // the date.
    if (row.ArchiveKey.empty()) {
      text += "; no archive is stored";
    } else if (pruned.contains(row.FullName)) {
      text += "; archive " + row.ArchiveKey + " is due for pruning";
    } else if (auto keep = keep_until.find(row.FullName); keep == keep_until.end()) {
      text += "; archive " + row.ArchiveKey + " is retained";
    } else if (const std::optional<TimePoint>& until = keep->second; !until) {
      text += "; archive " + row.ArchiveKey + " is retained (missing since an unknown time)";
    } else {
      text += "; archive " + row.ArchiveKey + " is retained until " + Date(*until) +
              " at least (BACKUP_PRUNE_AFTER)";
    }
    table.push_back({"missing", row.DisplayName, "-", text});
  }
  for (const auto& p : prune) {
    std::string text = "archive " + p.row.ArchiveKey + " ";
    // One refusal holds for the whole prune list, so it is tested before the entry's own verdict.
    if (!prune_refused.empty()) {
      text += "would NOT be deleted: " + prune_refused;
    } else if (p.del) {
      text += "would be deleted: missing since " +
              (p.row.MissingSince ? Date(*p.row.MissingSince) : "") + "; " + p.reason;
    } else {
      text += "is kept: " + p.reason;
    }
    table.push_back({"prune", p.row.DisplayName, "-", text});
  }
  WriteTable(out, table);
  fmt::print(
      out,
      "\n"
      "Repositories to back up: {}, about {} by GitHub's reported repository sizes (a bundle is close to that size; a tarball of the default branch is usually smaller).\n",
      s.ToBackUp, text::FormatSize(s.EstimatedBytes));
  // With 5 missing, 2 newly missing and 1 left out this reads "5 (2 new, 1 of them still on
  // GitHub)"; with none newly missing it stays "5".
  std::string missing_part = std::to_string(missing.size());
  if (!newly_missing.empty()) {
    missing_part +=
        fmt::format(" ({} new, {} of them still on GitHub)", newly_missing.size(), left_out.size());
  }
  fmt::print(
      out,
      "Unchanged: {}. Withheld: {}. Deferred by --limit: {}. Missing from GitHub: {}. To prune: {}.\n",
      s.Unchanged, s.Withheld, s.Deferred, missing_part, s.Pruned);
  for (const auto& kind : kinds) {
    const CompanionCounts& counts = CountsOf(s, *kind);
    // A kind that is off still gets its line when it has counts, for instance from missing rows
    // the state holds for it.
    if (kind->On() || counts.Any()) kind->Print(out, counts);
  }
  if (options.Keep.Any()) PrintGenerations(out, rows, options.Keep);
  for (const auto& problem : problems) fmt::print(out, "Problem: {}.\n", problem);
}

// Works from the plan alone and changes nothing in it, so it can be called repeatedly, as a dry
// run does.
Summary Plan::DryRunSummary(const KindList& kinds) const {
  Summary s;
  for (const auto& kind : kinds) CountsOf(s, *kind);  // every kind has its counters
  s.Listed = listed;
  s.InScope = static_cast<int>(items.size());
  s.Missing = static_cast<int>(missing.size());
  s.NewlyMissing = static_cast<int>(newly_missing.size());
  s.LeftOut = static_cast<int>(left_out.size());
  s.Problems = problems;
  for (const auto& item : items) {
    ++s.Reasons[std::string(CodeName(item.code))];
    if (!item.stat.empty()) ++s.StatOutcomes[item.stat];
    switch (item.act) {
      case Action::kBackup:
        ++s.ToBackUp;
        // Only repositories to back up add to the estimate; companions do not. A size of 2048 adds
        // 2,097,152 bytes.
        s.EstimatedBytes += item.repo.Size * 1024;
        break;
      case Action::kSkip:
        ++s.Unchanged;
        break;
      case Action::kWithhold:
        ++s.Withheld;
        break;
      case Action::kDefer:
        ++s.Deferred;
        break;
    }
  }
  for (const auto& companion : companions) {
    CompanionCounts& counts = CountsOf(s, *companion.kind);
    ++counts.InScope;
    switch (companion.act) {
      case Action::kBackup:
        ++counts.ToBackUp;
        break;
      case Action::kSkip:
        // The conditional yields a reference, so the increment lands on the chosen counter: a skip
        // because the remote is empty is not counted as unchanged.
        ++(companion.empty_remote ? counts.NoPages : counts.Unchanged);
        break;
      case Action::kWithhold:
        ++counts.Withheld;
        break;
      case Action::kDefer:
        // A deferred companion shows only in InScope, so the other counters need not add up to it.
        break;
    }
  }
  for (const auto* list : {&missing_companions, &newly_missing_companions}) {
    for (const auto& row : *list) {
      // Each row in these two lists must belong to one of kinds, since the result of KindOf is
      // dereferenced directly.
      CompanionCounts& counts = CountsOf(s, *KindOf(kinds, row.FullName));
      ++(list == &missing_companions ? counts.Missing : counts.NewlyMissing);
    }
  }
  for (const auto& p : prune) {
    if (!p.del) continue;
    // The kind goes in as a pointer because a repository's own row has none.
    ++PrunedOf(s, KindOf(kinds, p.row.FullName));
  }
  return s;
}

}  // namespace stw::engine
