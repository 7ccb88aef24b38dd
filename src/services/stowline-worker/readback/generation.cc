#include "services/stowline-worker/readback/generation.h"

#include <algorithm>

#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/key.h"

namespace stw::readback {
namespace {

// Adds links[begin, end) to a generation: each stored one to read, and the
// changes of refs they make together.
void AddLinks(Generation& generation, const std::vector<state::Link>& links, size_t begin,
              size_t end) {
  for (size_t i = begin; i < end && i < links.size(); ++i) {
    if (!links[i].Key.empty())
      generation.pieces.push_back({links[i].Key, links[i].SHA256, links[i].Size});
  }
  generation.changes = state::MergedChanges(links, begin, end);
}

ArchiveProblem Named(ArchiveProblem problem, const Generation& generation, size_t index) {
  if (index > 0 || generation.pieces.size() > 1)
    problem.detail = generation.pieces[index].key + ": " + problem.detail;
  return problem;
}

}  // namespace

int64_t Generation::Size() const {
  int64_t total = 0;
  for (const auto& piece : pieces) total += piece.size;
  return total;
}

Generation CurrentGeneration(const state::Repo& row) {
  Generation generation;
  generation.pieces.push_back({row.ArchiveKey, row.ArchiveSHA256, row.ArchiveSize});
  if (state::ChainHeadsArchive(row)) {
    AddLinks(generation, row.Chain.Links, 1, row.Chain.Links.size());
  } else {
    generation.stale = state::StaleChain(row);
  }
  return generation;
}

Result<std::optional<Generation>> PreviousGeneration(const Context& ctx, sink::Sink& sink,
                                                     const state::Repo& row,
                                                     const std::string& previous_key) {
  Generation generation;
  generation.previous = true;
  const auto& links = row.Chain.Links;
  const bool trusted = state::ChainHeadsArchive(row);
  if (trusted && links.size() > 1) {
    generation.pieces.push_back({row.ArchiveKey, row.ArchiveSHA256, row.ArchiveSize});
    AddLinks(generation, links, 1, links.size() - 1);
    return std::optional<Generation>(std::move(generation));
  }
  if (previous_key.empty()) return std::optional<Generation>();
  auto previous = sink.Stat(ctx, previous_key);
  if (!previous) {
    if (Is(previous.error(), sink::ErrNotFound)) return std::optional<Generation>();
    return Fail(previous.error());
  }
  generation.pieces.push_back({previous->Key, previous->SHA256, previous->Size});
  const state::Link& full = row.Chain.ReplacedFull;
  if (!full.Key.empty()) {
    // What the state recorded of it checks it, whether or not the sink
    // still keeps its checksum; another archive in its place is read alone.
    if (previous->Size == full.Size &&
        (previous->SHA256.empty() || text::CompareFold(previous->SHA256, full.SHA256) == 0)) {
      generation.pieces.front().sha256 = full.SHA256;
      AddLinks(generation, row.Chain.Replaced, 0, row.Chain.Replaced.size());
    } else {
      generation.stale = true;
    }
  } else if (trusted || links.empty()) {
    AddLinks(generation, row.Chain.Replaced, 0, row.Chain.Replaced.size());
  } else {
    generation.stale = !row.Chain.Replaced.empty();
  }
  return std::optional<Generation>(std::move(generation));
}

Generation KeptGeneration(const state::Generation& kept) {
  Generation generation;
  generation.made = kept.Made;
  const state::Link& full = kept.Links.front();
  generation.pieces.push_back({full.Key, full.SHA256, full.Size});
  AddLinks(generation, kept.Links, 1, kept.Links.size());
  return generation;
}

std::string FormatKey(const Generation& generation, const state::Repo& row) {
  const std::string key =
      generation.made ? state::GenerationBase(generation.pieces.front().key) : row.ArchiveKey;
  return std::string(archive::PlainKey(key));
}

Result<const state::Generation*> FindGeneration(const state::Repo& row, std::string_view time) {
  const state::Generation* found = nullptr;
  int matches = 0;
  for (const auto& g : row.Generations) {
    if (!text::FormatRFC3339(g.Made, text::Zone::kUTC).starts_with(time)) continue;
    found = &g;
    ++matches;
  }
  if (matches == 0) return Fail(Errorf("no kept generation of it was stored at {}", time));
  if (matches > 1) {
    return Fail(Errorf("{} kept generations of it were stored at {}; give more of the time",
                       matches, time));
  }
  return found;
}

std::vector<std::string> ReadBack::IncrementPaths() const {
  std::vector<std::string> paths;
  for (size_t i = 1; i < pieces.size(); ++i) paths.push_back(pieces[i].path);
  return paths;
}

bool ReadBack::Sealed() const {
  return std::any_of(pieces.begin(), pieces.end(),
                     [](const StoredArchive& piece) { return piece.sealed; });
}

ReadBack ReadGeneration(const Context& ctx, sink::Sink& sink, const archive::Maker& maker,
                        const Generation& generation, const ReadOptions& options) {
  ReadBack read;
  for (size_t i = 0; i < generation.pieces.size(); ++i) {
    const Piece& piece = generation.pieces[i];
    StoredArchive stored =
        ReadStoredArchive(ctx, sink, maker, piece.key, piece.sha256, piece.size, options);
    read.bytes += stored.bytes;
    if (stored.problem) {
      read.problem = Named(*stored.problem, generation, i);
      return read;
    }
    if (i > 0 && piece.sha256.empty()) {
      read.problem = ArchiveProblem{ArchiveProblem::Kind::kDamaged,
                                    piece.key + ": no SHA-256 is recorded for it"};
      return read;
    }
    read.pieces.push_back(std::move(stored));
  }
  return read;
}

std::optional<ArchiveProblem> GenerationChecksumProblem(const Context& ctx, sink::Sink& sink,
                                                        const Generation& generation,
                                                        const ReadBack& read) {
  for (size_t i = 0; i < read.pieces.size() && i < generation.pieces.size(); ++i) {
    const std::string& key = generation.pieces[i].key;
    if (auto problem = SinkChecksumProblem(ctx, sink, key, read.pieces[i].sha256))
      return Named(*problem, generation, i);
  }
  return std::nullopt;
}

}  // namespace stw::readback
