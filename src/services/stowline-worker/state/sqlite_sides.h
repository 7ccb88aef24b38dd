// The side tables of the SQLite store (private to state).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/stowline-worker/settings/assets.h"
#include "services/stowline-worker/settings/lfs.h"
#include "services/stowline-worker/settings/metadata.h"
#include "services/stowline-worker/state/state.h"

namespace stw::state {

inline constexpr std::string_view kStarred = "starred";

// RemoteRefs holds another text for each kind of row, and each text has a
// table of its own, chosen by the row's name here and nowhere else. A name
// no kind here claims (a wiki's) keeps worker_repo_refs, where every kind's
// text was kept before the others had tables.
enum class RefsHome : uint8_t { kRefs, kCheckpoints, kAssets, kLFS };
constexpr RefsHome RefsHomeOf(std::string_view full_name) {
  if (settings::IsMetadataName(full_name)) return RefsHome::kCheckpoints;
  if (settings::IsAssetsName(full_name)) return RefsHome::kAssets;
  if (settings::IsLFSName(full_name)) return RefsHome::kLFS;
  return RefsHome::kRefs;
}
// The row's RemoteRefs when they belong in Home's table, else nothing: a
// save then removes what that table holds of the row, so that the save that
// writes a text to its own table also removes it from worker_repo_refs.
template <RefsHome Home>
std::string RefsIn(const Repo& row) {
  return RefsHomeOf(row.FullName) == Home ? row.RemoteRefs : std::string();
}
// A row's own table wins over what a file written before it still holds in
// worker_repo_refs, in whichever order they are read.
template <RefsHome Home>
stw::Status ReadRefs(Repo& row, std::string_view text) {
  if (Home != RefsHome::kRefs || row.RemoteRefs.empty()) row.RemoteRefs = text;
  return Ok();
}

// Facts kept beside some rows, each in a table of its own that the first
// save with such a fact creates, so that a state file without them holds
// nothing but worker_repo_state. Names are constants, never input.
struct SideTable {
  const char* table;
  const char* column;
  std::string (*text)(const Repo&);  // empty: the row has no such fact
  stw::Status (*read)(Repo&, std::string_view);
};
inline constexpr std::array<SideTable, kSideTables> kSides = {{
    // The fingerprint of a wiki's branches and tags; in a file of schema
    // version 1, every kind's text not yet moved to its own table.
    {"worker_repo_refs", "refs_fingerprint", RefsIn<RefsHome::kRefs>, ReadRefs<RefsHome::kRefs>},
    // The default branch GitHub listed when the archive was made.
    {"worker_repo_heads", "default_branch", [](const Repo& r) { return r.DefaultBranch; },
     [](Repo& r, std::string_view v) {
       r.DefaultBranch = v;
       return Ok();
     }},
    // The chain of a bundle kept in increments.
    {"worker_repo_chains", "chain", [](const Repo& r) { return FormatChain(r.Chain); },
     [](Repo& r, std::string_view v) -> stw::Status {
       STW_ASSIGN_OR_RETURN(r.Chain, ParseChain(v));
       return Ok();
     }},
    // The generations a retention policy keeps.
    {"worker_repo_generations", "generations",
     [](const Repo& r) { return FormatGenerations(r.Generations); },
     [](Repo& r, std::string_view v) -> stw::Status {
       STW_ASSIGN_OR_RETURN(r.Generations, ParseGenerations(v));
       return Ok();
     }},
    // The pull-request heads a bundle carries, and when they were listed.
    {"worker_repo_pull_refs", "pull_refs", [](const Repo& r) { return FormatPullRefs(r.PullRefs); },
     [](Repo& r, std::string_view v) -> stw::Status {
       STW_ASSIGN_OR_RETURN(r.PullRefs, ParsePullRefs(v));
       return Ok();
     }},
    // The repositories listed only as starred.
    {"worker_repo_starred", "starred",
     [](const Repo& r) { return r.Starred ? std::string(kStarred) : std::string(); },
     [](Repo& r, std::string_view v) -> stw::Status {
       if (v != kStarred) return Fail(Errorf("starred: {} is not {}", v, kStarred));
       r.Starred = true;
       return Ok();
     }},
    // The recipients an encrypted archive was encrypted to.
    {"worker_repo_encryption", "recipients", [](const Repo& r) { return r.EncryptedTo; },
     [](Repo& r, std::string_view v) {
       r.EncryptedTo = v;
       return Ok();
     }},
    // Where each of a repository's metadata listings was left.
    {"worker_repo_checkpoints", "checkpoints", RefsIn<RefsHome::kCheckpoints>,
     ReadRefs<RefsHome::kCheckpoints>},
    // The manifest of a repository's release assets, with the releases
    // listing's entity tag.
    {"worker_repo_assets", "manifest", RefsIn<RefsHome::kAssets>, ReadRefs<RefsHome::kAssets>},
    // The manifest of a repository's Git LFS objects.
    {"worker_repo_lfs", "manifest", RefsIn<RefsHome::kLFS>, ReadRefs<RefsHome::kLFS>},
}};

// The statements of a side table; its names are constants, never input.
std::string CreateSide(const SideTable& side);
std::string SelectSide(const SideTable& side);
std::string UpsertSide(const SideTable& side);
std::string DeleteSide(const SideTable& side);

}  // namespace stw::state
