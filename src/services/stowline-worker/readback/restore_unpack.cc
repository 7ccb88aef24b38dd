// Writing what a generation read back holds under a staging directory: a
// bundle cloned (with its increments, what kinds restore into it, and
// HEAD), a tarball unpacked, a kind restored beside its repository as the
// kind writes it.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/process/process.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/increments.h"
#include "services/stowline-worker/readback/generation.h"
#include "services/stowline-worker/readback/restore_parts.h"
#include "services/stowline-worker/readback/restorer.h"
#include "services/stowline-worker/readback/stored_kind.h"
#include "services/stowline-worker/settings/format.h"

namespace stw::readback {

namespace fs = std::filesystem;

Status Restorer::unpackKind(const Context& ctx, const StoredKind& kind, const state::Repo& row,
                            std::string source, const std::string& staging, const Target& target,
                            std::vector<Note>& notes) const {
  std::vector<std::string> lines;
  const Unpacking unpacking{.sink = sink_,
                            .maker = maker_,
                            .identities = options_.identities,
                            .row = row,
                            .source = std::move(source),
                            .staging = staging,
                            .target = target.path,
                            .notes = lines};
  Status unpacked = kind.Unpack(ctx, unpacking);
  for (std::string& line : lines) notes.push_back({&kind, std::move(line)});
  return unpacked;
}

Status Restorer::unpack(const Context& ctx, const Target& target, const ReadBack& read,
                        const std::string& staging, std::vector<Note>& notes) const {
  const std::string source = fs::absolute(read.pieces.front().path).string();
  if (target.format == settings::kBundle) {
    const std::string parent = fs::path(staging).parent_path().string();
    // A mirror clone takes every ref the bundle holds: pull-request heads
    // too, which a bare clone leaves behind.
    STW_TRY_WRAP(
        maker_.Git.Exec(ctx, parent, {"clone", "--mirror", "--quiet", "--", source, staging}),
        "clone the bundle");
    if (target.generation.Chained()) {
      STW_TRY(archive::ApplyIncrements(ctx, maker_.Git, staging, read.IncrementPaths(),
                                       target.generation.changes));
    }
    // The bundle was a temporary file or the sink's own: the restored
    // repository points nowhere.
    STW_TRY_WRAP(maker_.Git.Exec(ctx, staging, {"remote", "remove", "origin"}),
                 "forget the bundle's path");
    for (const Target::Into& into : target.into)
      STW_TRY(unpackKind(ctx, *into.kind, *into.row, "", staging, target, notes));
    return pointHead(ctx, target, staging);
  }
  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) return Fail(Errorf("create {}: {}", staging, ec.message()));
  if (target.kind != nullptr && target.kind->Restored() == Place::kBeside)
    return unpackKind(ctx, *target.kind, target.repo, source, staging, target, notes);
  // GNU tar refuses absolute names and ".." in them, and sets no owner.
  process::Options options;
  options.path = "tar";
  options.args = {"-xzf", source, "-C", staging, "--no-same-owner", "--no-same-permissions"};
  options.env = process::InheritedEnvironment();
  std::string errors;
  options.on_stderr = [&errors](std::string_view s) { errors += s; };
  const process::Outcome unpacked = process::Run(ctx, options);
  if (unpacked.start_error) return Fail(Errorf("unpack the tarball: {}", unpacked.start_error));
  if (unpacked.exit_code != 0) {
    return Fail(Errorf("unpack the tarball: tar exited with {}: {}", unpacked.exit_code,
                       text::TrimSpace(errors)));
  }
  return Ok();
}

}  // namespace stw::readback
