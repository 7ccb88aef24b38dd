// The side tables of the SQLite store (private to state).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "services/stowline-worker/state/state.h"

namespace stw::state {

inline constexpr std::string_view kStarred = "starred";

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
    // Remote-ref fingerprints of sources without a push time (wikis).
    {"worker_repo_refs", "refs_fingerprint", [](const Repo& r) { return r.RemoteRefs; },
     [](Repo& r, std::string_view v) {
       r.RemoteRefs = v;
       return Ok();
     }},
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
}};

// The statements of a side table; its names are constants, never input.
std::string CreateSide(const SideTable& side);
std::string SelectSide(const SideTable& side);
std::string UpsertSide(const SideTable& side);
std::string DeleteSide(const SideTable& side);

}  // namespace stw::state
