// The program's entry: signals, the command choice and the exit status.
#pragma once

#include <string>
#include <vector>

#include "services/stowline-worker/commands/command.h"

namespace stw::commands {

// Takes the process arguments after the program path; returns the exit
// status.
int Main(const Args& args);

// Runs the chosen command with the given streams and maps its result to an
// exit status.
int Run(const Context& ctx, Args args, const Streams& streams);

// Maps a command's result to the exit status, writing what the failure
// calls for: nothing, the usage hint, an "[ERROR]" line or a log record.
int ExitCodeFor(const Status& result, const Command& command, const Streams& streams);

}  // namespace stw::commands
