// The stored archives one generation of a repository is read back from: a
// whole archive, or a chain's full bundle with the increments after it and
// the changes they make to its refs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/readback/stored_archive.h"
#include "services/stowline-worker/sink/sink.h"
#include "services/stowline-worker/state/state.h"

namespace stw::readback {

struct Piece {
  std::string key;
  std::string sha256;
  int64_t size = 0;
};

struct Generation {
  std::vector<Piece> pieces;  // the full archive first, then the increments in order
  archive::Refs changes;      // what the increments change of the full archive's refs
  bool previous = false;
  // A generation a retention policy keeps: when it was stored.
  std::optional<state::TimePoint> made;
  // The chain recorded with it describes another archive than the one
  // stored (another writer replaced it): the archive is read alone.
  bool stale = false;

  bool Chained() const { return pieces.size() > 1 || !changes.empty(); }
  // The key a person finds the generation by: its newest stored archive.
  const std::string& Key() const { return pieces.back().key; }
  int64_t Size() const;
};

// What a generation read without its stale chain says of it.
inline constexpr std::string_view kStaleChainText =
    "its recorded chain of increments is stale (another writer replaced the archive it was made "
    "on), so the archive is read alone";

// The generation the row records as current.
Generation CurrentGeneration(const state::Repo& row);

// The generation before it: the chain without its newest link, or the
// sink's previous generation of the key (previous_key; empty when the sink
// keeps none) with the increments of the chain it headed, checked against
// the digest the state records of it. None when there is none; ErrNotFound
// is not an error here.
Result<std::optional<Generation>> PreviousGeneration(const Context& ctx, sink::Sink& sink,
                                                     const state::Repo& row,
                                                     const std::string& previous_key);

// A generation a retention policy keeps.
Generation KeptGeneration(const state::Generation& kept);

// The key whose name tells a generation's format: a kept generation's own
// (made before a change of format, it keeps the format it had), else the
// row's archive key; without the suffix of encryption.
std::string FormatKey(const Generation& generation, const state::Repo& row);

// The kept generation of row whose time, written as RFC 3339 in UTC,
// begins with time ("2026-12-18", "2026-12-18T06:43:58.123Z"); an error
// saying why when none or several do.
Result<const state::Generation*> FindGeneration(const state::Repo& row, std::string_view time);

// Every piece of a generation read back in order, up to the first that
// cannot be used.
struct ReadBack {
  std::vector<StoredArchive> pieces;
  int64_t bytes = 0;
  std::optional<ArchiveProblem> problem;  // an increment's names its key

  std::vector<std::string> IncrementPaths() const;
  // Stored encrypted and read without an identity: nothing can restore it.
  bool Sealed() const;
};
// A problem with a piece other than the one a line shows (the generation's
// Key()) names the piece's key.
ReadBack ReadGeneration(const Context& ctx, sink::Sink& sink, const archive::Maker& maker,
                        const Generation& generation, const ReadOptions& options);

// The first disagreement of the sink's own checksums with the content read.
std::optional<ArchiveProblem> GenerationChecksumProblem(const Context& ctx, sink::Sink& sink,
                                                        const Generation& generation,
                                                        const ReadBack& read);

}  // namespace stw::readback
