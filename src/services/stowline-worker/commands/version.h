// The program's version text and the version command.
#pragma once

#include <string>
#include <string_view>

#include "services/stowline-worker/commands/command.h"

namespace stw::commands {

// What the build recorded: the stamped version, and the checkout's revision
// and whether it had uncommitted changes.
struct BuildInfo {
  std::string_view version;
  std::string_view revision;
  bool modified = false;
};
BuildInfo CurrentBuild();

// The stamped version; else "devel-<12 characters of the revision>" with
// "-dirty" for a modified checkout; else "devel".
std::string ShortVersion(const BuildInfo& build = CurrentBuild());

// "stowline-worker <short version> (<toolchain>, <os>/<arch>)".
std::string VersionString(const BuildInfo& build = CurrentBuild());

Status VersionCommand(const Context& ctx, const Streams& streams, const Args& args);

}  // namespace stw::commands
