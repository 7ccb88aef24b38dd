// Per-repository state: what was last archived and how the last attempt went,
// kept in an SQLite file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "services/stowline-worker/state/chain.h"
#include "services/stowline-worker/state/generations.h"
#include "services/stowline-worker/state/pull_refs.h"

struct sqlite3;
struct sqlite3_stmt;

namespace stw::state {

// The outcome recorded for a repository.
using Status = std::string;
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kEmpty = "empty";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kWithheld = "withheld";

// Whether status is one of the six recorded outcomes.
bool Valid(std::string_view status);

using TimePoint = std::chrono::system_clock::time_point;
// A time that may be unset.
using Time = std::optional<TimePoint>;

struct Repo {
  std::string FullName;     // owner/name in lower case: the key
  std::string DisplayName;  // owner/name as GitHub lists it
  bool Private = false;
  Time PushedAt;
  std::string ArchiveFormat;
  std::string ArchiveKey;
  std::string ArchiveSHA256;
  int64_t ArchiveSize = 0;  // meaningful only with a key
  state::Status Status;
  std::string LastError;
  Time LastAttemptAt;
  Time LastBackedUpAt;
  Time MissingSince;
  Time UpdatedAt;  // set by every save
  // What a companion row recorded to compare the next run with, in its
  // kind's format: a wiki's fingerprint of its branches and tags, where
  // metadata's listings were left, the manifest of release assets or of LFS
  // objects; empty when none. Kept beside the row in a table of its kind's
  // own, which only such rows create.
  std::string RemoteRefs;
  // The default branch GitHub listed when the archive was made, so that a
  // restore can make it HEAD; empty when not known (a wiki, or an archive
  // recorded before). Kept beside the row in a table of its own.
  std::string DefaultBranch;
  // For a bundle kept in increments: its chain. Empty for an archive kept
  // whole. Kept beside the row in a table of its own.
  state::Chain Chain;
  // Under a retention policy: every generation kept, the current one
  // included, oldest first. Empty without a policy. Kept beside the row in
  // a table of its own.
  std::vector<Generation> Generations;
  // For a bundle made with the pull-request heads: their fingerprint and
  // when they were last listed. Kept beside the row in a table of its own.
  state::PullRefs PullRefs;
  // Listed only because the token owner starred it: it is gone once no
  // longer starred. Kept beside the row in a table of its own.
  bool Starred = false;
  // For an encrypted archive: the recipients ("age1…", sorted, comma
  // separated) it was encrypted to, which its header cannot tell without a
  // key; empty when stored as made. Kept beside the row in a table of its
  // own.
  std::string EncryptedTo;

  bool operator==(const Repo&) const = default;
};

// Whether the row's chain was made on the archive the row records: its
// first link is that archive, key, digest and size. Another writer (an
// older worker, a state file put back from a copy) may have replaced the
// archive and left the chain: a stale chain is never read or extended.
bool ChainHeadsArchive(const Repo& row);
// Whether the row records a chain that is not its archive's.
bool StaleChain(const Repo& row);

// No error when the row may be saved: a lower-case FullName, a display
// name, an archive format and one of the six statuses.
stw::Status Validate(const Repo& row);

class Store {
 public:
  virtual ~Store() = default;
  // Every row, ordered by FullName.
  virtual Result<std::vector<Repo>> Load(const Context& ctx) = 0;
  // Inserts the row or replaces the row of its FullName; refuses a row that
  // Validate refuses.
  virtual stw::Status Save(const Context& ctx, const Repo& row) = 0;
  // The saves from BeginGroup to CommitGroup become durable together at
  // CommitGroup: one commit for a batch of rows instead of one each. A failed
  // CommitGroup keeps none of them; outside a group every save is durable
  // when it returns.
  virtual stw::Status BeginGroup() = 0;
  virtual stw::Status CommitGroup() = 0;
  virtual stw::Status Close() = 0;
};

// The version of the state file's schema this worker writes (SQLite's
// user_version; 0 in a file written before versions were recorded). A file
// of a higher version was written by a newer worker, whose records this one
// would misread (an older chain, an unknown table): it is refused. Version
// 2 keeps metadata's checkpoints and the assets and LFS manifests in tables
// of their own, which a worker of version 1 would not look in.
inline constexpr int kSchemaVersion = 2;

// How many kinds of facts the SQLite store keeps beside its rows.
inline constexpr size_t kSideTables = 10;

class SQLite : public Store {
 public:
  // Read-only opens never create the file or the table.
  static Result<std::unique_ptr<SQLite>> OpenSQLite(const Context& ctx, const std::string& path,
                                                    bool read_only);
  ~SQLite() override;
  SQLite(const SQLite&) = delete;
  SQLite& operator=(const SQLite&) = delete;

  Result<std::vector<Repo>> Load(const Context& ctx) override;
  stw::Status Save(const Context& ctx, const Repo& row) override;
  stw::Status BeginGroup() override;
  stw::Status CommitGroup() override;
  stw::Status Close() override;

  // The clock that stamps UpdatedAt; replaceable for tests.
  std::function<TimePoint()> Clock = [] { return std::chrono::system_clock::now(); };

 private:
  explicit SQLite(sqlite3* db) : db_(db) {}
  stw::Status CloseDatabase();
  stw::Status SaveWithSides(const Repo& row);
  stw::Status UpsertRow(const Repo& row);
  Result<bool> HasTable(const char* table) const;
  // A statement saves run, prepared the first time only.
  Result<sqlite3_stmt*> Prepared(const std::string& sql);
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  sqlite3* db_;  // null for a read-only store whose file does not exist
  // Finalized before the file is closed.
  std::map<std::string, std::unique_ptr<sqlite3_stmt, Finalize>, std::less<>> prepared_;
  // Whether a writable store's file has each table of facts kept beside the
  // rows (kSides, in its order).
  std::array<bool, kSideTables> sides_{};
  bool grouped_ = false;  // a group's transaction is open
  // sides_ when the group began: a group rolled back takes its tables along.
  std::array<bool, kSideTables> group_sides_{};
};

// The database address of path: "file:" and the path with "%", "?" and "#"
// escaped, then the query.
std::string DatabaseURI(std::string_view path, bool read_only);

}  // namespace stw::state
