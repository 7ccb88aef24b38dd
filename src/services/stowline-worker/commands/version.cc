#include "services/stowline-worker/commands/version.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/version_info.h"
#include "services/stowline-worker/settings/platform.h"

namespace stw::commands {
namespace {

std::string Toolchain() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

}  // namespace

BuildInfo CurrentBuild() {
  return {version_info::kStampedVersion, version_info::kRevision, version_info::kModified};
}

std::string ShortVersion(const BuildInfo& build) {
  if (!build.version.empty()) return std::string(build.version);
  if (build.revision.empty()) return "devel";
  std::string out = "devel-" + std::string(build.revision.substr(0, 12));
  if (build.modified) out += "-dirty";
  return out;
}

std::string VersionString(const BuildInfo& build) {
  return fmt::format("{} {} ({}, {})", cli::kProgramName, ShortVersion(build), Toolchain(),
                     settings::BuildPlatform());
}

Status VersionCommand(const Context& /*ctx*/, const Streams& streams, const Args& args) {
  auto set =
      NewFlagSet(streams, "version", "",
                 "Print the program's version, the toolchain it was built with and the platform.");
  STW_TRY(Parse(*set, args));
  streams.out << VersionString() << '\n';
  return Ok();
}

}  // namespace stw::commands
