#include "services/stowline-worker/commands/dispatch.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <iostream>

#include "platform/flags/flags.h"
#include "platform/logging/logging.h"
#include "platform/process/process.h"
#include "platform/text/quote.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/cli/lines.h"
#include "services/stowline-worker/commands/signals.h"
#include "services/stowline-worker/commands/startup.h"
#include "services/stowline-worker/commands/usage.h"
#include "services/stowline-worker/config/config.h"

namespace stw::commands {

int Main(const Args& args) {
  auto [second, again] = WithCancel(Background());
  auto [ctx, cancel] = WithCancel(WithSecondStop(Background(), second));
  SignalCanceller signals(std::move(cancel), std::move(again));
  return Run(ctx, args, Streams{std::cin, std::cout, std::cerr});
}

int Run(const Context& ctx, Args args, const Streams& streams) {
  logging::Setup(cli::kProgramName, "", &streams.err);
  DropCertVars();
  process::WithholdFromChildren(config::SecretSettings());

  std::string word = "run";
  if (!args.empty() && !args.front().starts_with("-")) {
    word = args.front();
    args.erase(args.begin());
  }
  if (word == "help") {
    Usage(streams.out);
    return 0;
  }
  const auto& commands = Commands();
  const auto command = std::find_if(commands.begin(), commands.end(),
                                    [&](const Command& c) { return c.name == word; });
  if (command == commands.end()) {
    fmt::print(streams.err, "unknown command {}\n\n", text::Quote(word));
    Usage(streams.err);
    return 2;
  }

  return ExitCodeFor(command->run(ctx, streams, args), *command, streams);
}

int ExitCodeFor(const Status& result, const Command& command, const Streams& streams) {
  if (result) return 0;
  const Error& err = result.error();
  if (Is(err, flags::ErrHelp)) return 0;
  if (Is(err, cli::ErrUsage)) {
    fmt::print(streams.err, "{}\nRun '{} --help' for usage.\n", err.Message(), cli::kProgramName);
    return cli::ExitCode(err);
  }
  if (As<cli::ExitStatus>(err) != nullptr) return cli::ExitCode(err);
  if (command.failures == Failures::kPlainLine) {
    cli::Say(streams.err, cli::Tag::kError, "{}", err.Message());
  } else {
    logging::Default().Error("Backup worker failed", {{"command", command.name}, {"error", err}});
  }
  return cli::ExitCode(err);
}

}  // namespace stw::commands
