// Flag sets, argument checks and sub-command choice shared by all commands.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/flags.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/commands/command.h"

namespace stw::commands {

// A repeatable flag of owner/repo values.
class StringList : public flags::FlagValue {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& Values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

struct RunFlags {
  bool dryRun = false;
  bool force = false;
  bool scheduled = false;
  bool pendingOnly = false;
  int64_t limit = 0;
  StringList only;
};

// The run command's flag set over flags. Parse errors go to output (null
// discards them); its usage, the whole program's, goes to usage_out.
std::unique_ptr<flags::FlagSet> RunFlagSet(std::ostream* output, std::ostream& usage_out,
                                           RunFlags& flags);

// A command's flag set, named after the command words. Parse errors go to
// standard error; the usage goes to standard output as "Usage: <program>
// <name> <synopsis>", the description and, when there are flags, their help.
std::unique_ptr<flags::FlagSet> NewFlagSet(const Streams& streams, const std::string& name,
                                           const std::string& synopsis, const std::string& text);

// Parses args and rejects leftover arguments; misuse wraps cli::ErrUsage, help
// asked for is flags::ErrHelp.
Status Parse(flags::FlagSet& set, const Args& args);
// The same for commands that take operands after their flags: returns them.
Result<Args> ParseOperands(flags::FlagSet& set, const Args& args);

struct Chosen {
  std::string word;
  Args rest;
};

// Picks the sub-command word of a command with sub-commands.
Result<Chosen> Subcommand(const Streams& streams, std::string_view name, std::string_view text,
                          const Args& args, const std::vector<std::string>& choices);

}  // namespace stw::commands
