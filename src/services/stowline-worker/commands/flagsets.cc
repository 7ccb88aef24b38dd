#include "services/stowline-worker/commands/flagsets.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "platform/text/quote.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/commands/usage.h"

namespace stw::commands {

Status StringList::Set(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    return Fail(Errorf("want owner/repo, got {}", text::Quote(text)));
  }
  values_.emplace_back(text);
  return Ok();
}

std::string StringList::String() const { return fmt::format("{}", fmt::join(values_, ",")); }

std::unique_ptr<flags::FlagSet> RunFlagSet(std::ostream* output, std::ostream& usage_out,
                                           RunFlags& f) {
  auto set = std::make_unique<flags::FlagSet>("run", output);
  set->Bool(
      "dry-run", &f.dryRun, false,
      "list the repositories and print what would be backed up, skipped, withheld and pruned, with estimated sizes; clone, write and record nothing");
  set->Var(
      "only", &f.only,
      "back up only this `owner/repo` (repeatable); other repositories are neither backed up nor marked missing, and nothing is pruned");
  set->Int(
      "limit", &f.limit, 0,
      "back up at most `N` repositories that need it; the rest wait for the next run (0: no limit)");
  set->Bool("force", &f.force, false,
            "archive every repository in scope again, ignoring change detection");
  set->Bool(
      "scheduled", &f.scheduled, false,
      "for an hourly timer: back up every repository when the account's schedule slot is due (the first slot at least 3 days after the last completed full run, which --only, --limit and --pending-only runs are not; with a control plane that assigns no slot, once that run is BACKUP_MIN_INTERVAL old), otherwise only the requested repositories when a backup request is pending, otherwise nothing");
  set->Bool(
      "pending-only", &f.pendingOnly, false,
      "for frequent timers: exit at once when no backup request is pending, otherwise back up only the requested repositories (not with --only, --limit or --dry-run)");
  set->SetUsage([&usage_out] { Usage(usage_out); });
  return set;
}

std::unique_ptr<flags::FlagSet> NewFlagSet(const Streams& streams, const std::string& name,
                                           const std::string& synopsis, const std::string& text) {
  auto set = std::make_unique<flags::FlagSet>(name, &streams.err);
  set->SetUsage([set = set.get(), &out = streams.out, name, synopsis, text] {
    fmt::print(out, "Usage: {} {} {}\n\n{}\n", cli::kProgramName, name, synopsis, text);
    if (set->HasFlags()) {
      out << "\nFlags:\n";
      set->PrintDefaults(out);
    }
  });
  return set;
}

Result<Args> ParseOperands(flags::FlagSet& set, const Args& args) {
  if (auto parsed = set.Parse(args); !parsed) {
    if (Is(parsed.error(), flags::ErrHelp)) return Fail(parsed.error());
    return Fail(Errorf("{}: {}", cli::ErrUsage, parsed.error().Message()));
  }
  return set.Args();
}

Status Parse(flags::FlagSet& set, const Args& args) {
  STW_ASSIGN_OR_RETURN(const Args operands, ParseOperands(set, args));
  if (!operands.empty()) {
    return Fail(Errorf("{}: unexpected argument {}", cli::ErrUsage, text::Quote(operands.front())));
  }
  return Ok();
}

Result<Chosen> Subcommand(const Streams& streams, std::string_view name, std::string_view text,
                          const Args& args, const std::vector<std::string>& choices) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    fmt::print(streams.out, "Usage: {} {}\n\n{}\n", cli::kProgramName, name, text);
    return Fail(Error(flags::ErrHelp));
  }
  const std::string joined = fmt::format("{}", fmt::join(choices, ", "));
  if (args.empty()) return Fail(Errorf("{}: {} needs one of: {}", cli::ErrUsage, name, joined));
  for (const auto& choice : choices) {
    if (args[0] == choice) return Chosen{choice, Args(args.begin() + 1, args.end())};
  }
  return Fail(Errorf("{}: {} {}: want one of: {}", cli::ErrUsage, name, args[0], joined));
}

}  // namespace stw::commands
