#include "services/stowline-worker/readback/restorer.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "platform/text/size.h"
#include "platform/text/strings.h"
#include "platform/workers/workers.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/readback/archive_table.h"
#include "services/stowline-worker/readback/generation.h"
#include "services/stowline-worker/readback/restore_parts.h"
#include "services/stowline-worker/settings/format.h"

namespace stw::readback {
namespace {

namespace fs = std::filesystem;

// What became of one repository, in the order the summary counts them.
constexpr std::array<std::string_view, 9> kResults = {"restored",  "would",      "exists",
                                                      "missing",   "unreadable", "damaged",
                                                      "encrypted", "checksum",   "failed"};

bool SafePart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

}  // namespace

Error NoArchiveOf(const std::set<std::string>& names) {
  return Errorf("{}: {}: the state records no archive for it", cli::ErrUsage,
                fmt::format("{}", fmt::join(names, ", ")));
}

bool SafeRepoName(std::string_view name) {
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  return SafePart(name.substr(0, slash)) && SafePart(name.substr(slash + 1));
}

Restorer::Restorer(std::ostream& out, state::Store& store, sink::Sink& sink, StoredKinds kinds,
                   archive::Maker maker, RestoreOptions options)
    : out_(out),
      store_(store),
      sink_(sink),
      kinds_(std::move(kinds)),
      maker_(std::move(maker)),
      options_(std::move(options)) {}

Status Restorer::Run(const Context& ctx, const std::vector<std::string>& names) {
  const auto start = std::chrono::steady_clock::now();
  const auto* generations = sink::CapabilityOf<sink::Generations>(sink_);
  if (options_.previous && generations == nullptr) {
    return Fail(
        Errorf("{}: --generation prev: this sink keeps no previous generations", cli::ErrUsage));
  }
  STW_ASSIGN_OR_RETURN(const std::vector<state::Repo> rows, store_.Load(ctx));
  std::set<std::string> wanted;
  for (const auto& name : names) wanted.insert(text::ToLower(name));
  std::vector<Target> targets;
  std::vector<Outcome> outcomes;
  // What goes into a restored repository, by the repository.
  std::multimap<std::string_view, Target::Into, std::less<>> into;
  for (const auto& row : rows) {
    const StoredKind* kind = StoredKindOf(kinds_, row.FullName);
    if (kind != nullptr && kind->Restored() == Place::kInto && !row.ArchiveKey.empty())
      into.emplace(kind->ParentOf(row.FullName), Target::Into{kind, &row});
  }
  for (const auto& row : rows) {
    const StoredKind* kind = StoredKindOf(kinds_, row.FullName);
    if (kind != nullptr && kind->Restored() == Place::kInto) continue;
    if (row.ArchiveKey.empty() || (!names.empty() && !wanted.contains(row.FullName))) continue;
    wanted.erase(row.FullName);
    Target target;
    target.repo = row;
    target.kind = kind;
    for (auto [it, end] = into.equal_range(row.FullName); it != end; ++it)
      target.into.push_back(it->second);
    target.generation = CurrentGeneration(row);
    Outcome outcome;
    if (!options_.at.empty()) {
      if (auto kept = FindGeneration(row, options_.at); !kept) {
        outcome = {"missing", kept.error().Message(), 0};
      } else {
        target.generation = KeptGeneration(**kept);
      }
    }
    // A kind restored beside its repository is restored as files in a
    // directory of its repository's name and the kind's suffix
    // (<name>.meta); one restored as a repository of its own keeps its name
    // (<name>.wiki.git).
    const bool beside = kind != nullptr && kind->Restored() == Place::kBeside;
    auto format = beside ? settings::Format(kind->Format())
                         : archive::FormatOf(FormatKey(target.generation, row));
    const std::string shown(RestoredName(kinds_, row.DisplayName));
    if (!outcome.result.empty()) {
      // no generation to restore
    } else if (!SafeRepoName(shown)) {
      outcome = {"failed", "the name cannot be a directory name", 0};
    } else if (!format) {
      outcome = {"unreadable", format.error().Message(), 0};
    } else {
      target.format = *format;
      const size_t slash = shown.find('/');
      const std::string name = shown.substr(slash + 1);
      target.path = fs::path(options_.to) / shown.substr(0, slash) /
                    (*format == settings::kBundle ? name + ".git"
                     : beside                     ? name + std::string(kind->DirectorySuffix())
                                                  : name);
    }
    if (options_.previous && outcome.result.empty()) {
      auto previous = PreviousGeneration(ctx, sink_, row, generations->PreviousKey(row.ArchiveKey));
      if (!previous) {
        outcome = {"unreadable", previous.error().Message(), 0};
      } else if (!*previous) {
        outcome = {"missing", "the sink keeps no previous generation of it", 0};
        // Its line names where the previous generation would be.
        Generation none;
        none.previous = true;
        none.pieces.push_back({generations->PreviousKey(row.ArchiveKey), "", 0});
        target.generation = std::move(none);
      } else {
        target.generation = std::move(**previous);
      }
    }
    targets.push_back(std::move(target));
    outcomes.push_back(std::move(outcome));
  }
  if (!wanted.empty()) return Fail(NoArchiveOf(wanted));
  if (targets.empty()) return nothingRecorded();
  // Two rows that name one directory would both be reported restored, the
  // second over the first: only the first is restored.
  std::map<fs::path, size_t> first_into;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!outcomes[i].result.empty() || targets[i].path.empty()) continue;
    const auto [first, added] = first_into.emplace(targets[i].path, i);
    if (!added) {
      outcomes[i] = {"failed",
                     fmt::format("{} is also the target of {}; restore each on its own",
                                 targets[i].path.string(), targets[first->second].repo.DisplayName),
                     0};
    }
  }

  RunWorkers(targets.size(), static_cast<size_t>(std::max(1, options_.concurrency)), [&](size_t i) {
    if (outcomes[i].result.empty()) outcomes[i] = restore(ctx, targets[i]);
  });
  if (Error err = ctx.Err()) return Fail(err);

  std::vector<size_t> order(targets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return targets[a].repo.FullName < targets[b].repo.FullName;
  });
  ArchiveTable table(out_, 10);
  for (const auto& t : targets) table.Widen(t.repo.DisplayName, t.generation.Key());
  table.Line("RESULT", "REPOSITORY", "ARCHIVE", "TARGET/DETAIL");
  std::map<std::string_view, int> counts;
  int64_t total = 0;
  std::string pushable;
  for (const size_t i : order) {
    table.Line(outcomes[i].result, targets[i].repo.DisplayName, targets[i].generation.Key(),
               outcomes[i].detail);
    ++counts[outcomes[i].result];
    total += outcomes[i].bytes;
    if (outcomes[i].result == "restored" && targets[i].format == settings::kBundle &&
        pushable.empty())
      pushable = targets[i].path.string();
  }
  for (const auto& kind : kinds_) {
    bool said = false;
    for (const size_t i : order) {
      for (const Note& note : outcomes[i].notes) {
        if (note.kind != kind.get()) continue;
        if (!std::exchange(said, true)) out_ << "\n" << kind->NotesHeading() << "\n";
        out_ << "  " << note.line << "\n";
      }
    }
  }
  std::vector<std::string> parts;
  for (const std::string_view result : kResults) {
    if (counts[result] > 0) parts.push_back(fmt::format("{} {}", counts[result], result));
  }
  if (options_.dry_run) {
    fmt::print(out_, "\nWould restore {} of {} {} into {}: {}.\n", counts["would"], targets.size(),
               targets.size() == 1 ? "repository" : "repositories", options_.to,
               fmt::join(parts, ", "));
  } else {
    fmt::print(out_, "\nRestored {} of {} {} ({} read) in {}: {}.\n", counts["restored"],
               targets.size(), targets.size() == 1 ? "repository" : "repositories",
               text::FormatSize(total), ElapsedText(start), fmt::join(parts, ", "));
  }
  if (!pushable.empty()) {
    fmt::print(
        out_,
        "\nA restored repository goes to a new remote with every branch and tag, for example:\n  git -C {} push --mirror <new remote URL>\n",
        pushable);
  }
  const int done = options_.dry_run ? counts["would"] : counts["restored"];
  if (done != static_cast<int>(targets.size())) {
    if (counts["exists"] > 0) {
      out_ << "\nExisting repositories were left as they are; pass --force to replace them.\n";
    }
    return Fail(cli::ExitStatusError(1));
  }
  return Ok();
}

Status Restorer::nothingRecorded() const {
  out_ << "The state records no stored archive; there is nothing to restore.\n";
  return Ok();
}

}  // namespace stw::readback
