#include "services/stowline-worker/readback/verifier.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <array>

#include "platform/text/size.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/readback/archive_table.h"
#include "services/stowline-worker/readback/generation.h"
#include "services/stowline-worker/readback/verify_parts.h"

namespace stw::readback {
namespace {

constexpr std::array kFindings = {Finding::kOK,       Finding::kDamaged,     Finding::kCorrupt,
                                  Finding::kMissing,  Finding::kUnreadable,  Finding::kUnchecked,
                                  Finding::kChecksum, Finding::kUncommitted, Finding::kChanged};

std::string_view Word(Finding finding) {
  switch (finding) {
    case Finding::kOK:
      return "ok";
    case Finding::kDamaged:
      return "damaged";
    case Finding::kCorrupt:
      return "corrupt";
    case Finding::kMissing:
      return "missing";
    case Finding::kUnreadable:
      return "unreadable";
    case Finding::kUnchecked:
      return "unchecked";
    case Finding::kChecksum:
      return "checksum";
    case Finding::kUncommitted:
      return "uncommitted";
    case Finding::kChanged:
      return "changed";
  }
  return "";
}

// The findings that fail the check (exit status 1).
bool IsFailure(Finding finding) {
  switch (finding) {
    case Finding::kDamaged:
    case Finding::kCorrupt:
    case Finding::kMissing:
    case Finding::kUnreadable:
    case Finding::kUnchecked:
    case Finding::kChecksum:
      return true;
    case Finding::kOK:
    case Finding::kUncommitted:
    case Finding::kChanged:
      return false;
  }
  return false;
}

}  // namespace

Verifier::Verifier(std::ostream& out, state::Store& store, sink::Sink& sink, StoredKinds kinds,
                   archive::Maker maker, bool hash_only, std::set<std::string> uncommitted,
                   Keys keys)
    : out_(out),
      store_(store),
      sink_(sink),
      kinds_(std::move(kinds)),
      maker_(std::move(maker)),
      hash_only_(hash_only),
      uncommitted_(std::move(uncommitted)),
      keys_(std::move(keys)) {}

Status Verifier::Run(const Context& ctx, const std::vector<std::string>& only) {
  const auto start = std::chrono::steady_clock::now();
  STW_ASSIGN_OR_RETURN(const std::vector<state::Repo> rows, store_.Load(ctx));
  std::set<std::string> wanted;
  for (const auto& name : only) wanted.insert(text::ToLower(name));
  const bool everything = wanted.empty();
  const auto* generations = sink::CapabilityOf<sink::Generations>(sink_);
  std::vector<Target> targets;
  for (const auto& row : rows) {
    if (row.ArchiveKey.empty() || (!everything && !wanted.contains(row.FullName))) continue;
    wanted.erase(row.FullName);
    targets.push_back({row, CurrentGeneration(row)});
    if (generations != nullptr) {
      auto previous = PreviousGeneration(ctx, sink_, row, generations->PreviousKey(row.ArchiveKey));
      if (previous && *previous) targets.push_back({row, std::move(**previous)});
    }
    for (const auto& kept : row.Generations) targets.push_back({row, KeptGeneration(kept)});
  }
  if (!wanted.empty()) {
    const std::string names = fmt::format("{}", fmt::join(wanted, ", "));
    return Fail(Errorf("{}: --only {}: the state records no archive for it", cli::ErrUsage, names));
  }
  if (targets.empty()) {
    out_ << "The state records no stored archive; there is nothing to check.\n";
    return Ok();
  }
  std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
    return a.repo.FullName < b.repo.FullName;
  });
  ArchiveTable table(out_, 11);
  for (const auto& t : targets) table.Widen(t.repo.DisplayName, t.generation.Key());
  table.Line("RESULT", "REPOSITORY", "ARCHIVE", "DETAIL");

  std::array<int, kFindings.size()> counts{};
  int64_t total = 0;
  std::vector<std::string> again, previous_keys, kept_keys, chained_keys;
  int local = 0;
  for (const auto& target : targets) {
    Checked checked = Check(ctx, target);
    if (Error err = ctx.Err()) return Fail(err);
    if (IsFailure(checked.result) && ChangedSince(ctx, target)) {
      checked = {Finding::kChanged, "a backup replaced it during the check; run verify again",
                 checked.bytes};
    }
    // An intact one's detail says which generation it is; a failed previous or
    // kept one says so after its problem.
    if (IsFailure(checked.result) && (target.generation.previous || target.generation.made))
      checked.detail += " (" + WhichText(target.generation) + ")";
    table.Line(Word(checked.result), target.repo.DisplayName, target.generation.Key(),
               checked.detail);
    ++counts[static_cast<size_t>(checked.result)];
    total += checked.bytes;
    if (!IsFailure(checked.result)) continue;
    if (checked.local) {
      ++local;
    } else if (target.SinksOwn()) {
      (target.generation.made ? kept_keys : previous_keys)
          .push_back(target.generation.pieces.front().key);
    } else {
      // The previous generation in the current archive's chain goes with it.
      if (target.generation.previous) chained_keys.push_back(target.generation.Key());
      // What is kept beside a repository is made again with it.
      const std::string name(RepositoryOf(kinds_, target.repo.DisplayName));
      if (std::find(again.begin(), again.end(), name) == again.end()) again.push_back(name);
    }
  }
  std::vector<std::string> parts;
  for (const Finding finding : kFindings) {
    const int count = counts[static_cast<size_t>(finding)];
    if (count > 0) parts.push_back(fmt::format("{} {}", count, Word(finding)));
  }
  fmt::print(out_, "\nChecked {} {} ({} read) in {}: {}.\n", targets.size(),
             targets.size() == 1 ? "archive" : "archives", text::FormatSize(total),
             ElapsedText(start), fmt::join(parts, ", "));
  if (!again.empty()) {
    fmt::print(out_, "\nTo back these repositories up again:\n  {} run", cli::kProgramName);
    for (const auto& name : again) fmt::print(out_, " --only {}", name);
    out_ << " --force\n";
  }
  if (!previous_keys.empty()) {
    fmt::print(
        out_,
        "\n"
        "A previous generation cannot be made again: it holds the history before the last backup of its repository. Keep it or delete it (with its .sha256): {}\n",
        fmt::join(previous_keys, ", "));
  }
  if (!chained_keys.empty()) {
    fmt::print(
        out_,
        "\n"
        "A previous generation cannot be made again: it holds the history before the last backup of its repository, in the chain of its current archive, and the run above replaces that chain: {}\n",
        fmt::join(chained_keys, ", "));
  }
  if (!kept_keys.empty()) {
    fmt::print(out_,
               "\nA kept generation cannot be made again; the others still restore (restore "
               "--list): {}\n",
               fmt::join(kept_keys, ", "));
  }
  if (local > 0) {
    fmt::print(
        out_,
        "\n{} {} could not be checked on this machine (see each line's cause, such as a full BACKUP_WORK_DIR {}); nothing shows damage to the backup: fix the cause and run verify again.\n",
        local, local == 1 ? "archive" : "archives", maker_.TempDir);
  }
  if (!again.empty() || !previous_keys.empty() || !kept_keys.empty() || !chained_keys.empty() ||
      local > 0)
    return Fail(cli::ExitStatusError(1));
  return Ok();
}

}  // namespace stw::readback
