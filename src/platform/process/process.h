// Child processes bounded by a context: started in a process group of their
// own with a given environment and directory, their output streamed to
// callbacks, and the whole group killed when the context ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace stw::process {

struct Options {
  // The executable; a name without "/" is looked up on the PATH.
  std::string path;
  std::vector<std::string> args;  // the arguments after the program name
  std::vector<std::string> env;   // the child's whole environment, NAME=value
  std::string dir;                // empty: the current directory
  std::string stdin_path;         // standard input; empty: the null device
  // Receive the child's output as it arrives; either may be empty to discard.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // Told the child's process id once it runs (it leads its own group).
  std::function<void(int pid)> on_start;
  // After the child has ended, how long its output streams are still read
  // (a grandchild may hold them open).
  std::chrono::milliseconds drain = std::chrono::seconds(5);
};

struct Outcome {
  // The start failure (executable missing, directory missing); then nothing
  // else is set.
  Error start_error;
  int exit_code = -1;   // -1 when the child reported none
  int term_signal = 0;  // the signal that ended the child, if one did
  bool killed = false;  // we killed the group because ctx ended
};

// Runs the child to its end. Signals the
// caller blocks are unblocked and reset in the child.
Outcome Run(const Context& ctx, const Options& options);

// env with only the last entry of each name kept, in their order: a child's
// getenv reads the first entry of a name, so later entries would not win.
std::vector<std::string> LastEntryWins(const std::vector<std::string>& env);

// The process's own environment as NAME=value entries, for a child to
// inherit: without the names withheld from children.
std::vector<std::string> InheritedEnvironment();

// Names of this process's environment that no child process receives (the
// secrets among the settings: the children never need them). Replaces the
// earlier list; set at start, before children run.
void WithholdFromChildren(std::vector<std::string> names);

// "exit status N", "signal: killed" and the like.
std::string Describe(const Outcome& outcome);

}  // namespace stw::process
