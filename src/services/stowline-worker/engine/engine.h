// The backup engine: plans every listed repository against the recorded
// state, then makes, stores and records the archives that are due.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/age/keys.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/logging/logging.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/discovery/discovery.h"
#include "services/stowline-worker/settings/defaults.h"
#include "services/stowline-worker/settings/retention.h"
#include "services/stowline-worker/sink/sink.h"
#include "services/stowline-worker/state/state.h"

namespace stw::engine {

inline constexpr Sentinel ErrProblems{"the run finished with problems"};

// --only names that GitHub does not list, sorted.
struct UnlistedError : ErrorPayload {
  std::vector<std::string> Names;
};

using TimePoint = std::chrono::system_clock::time_point;
using std::chrono::nanoseconds;

struct Phases {
  nanoseconds Clone{0}, Pack{0}, Upload{0};
};

// One repository's outcome in this run.
struct RepoResult {
  std::string Repository;
  std::string Status;
  std::string CommitHash;
  int64_t ArchiveSize = 0;
  nanoseconds Duration{0};
  std::string Error;
  std::string Reason;
  std::string StatOutcome;
  engine::Phases Phases;
  int64_t ClonedBytes = 0;
};

struct Progress {
  int Successful = 0, Failed = 0, Skipped = 0;
};

struct ResearchSample {
  int64_t RepoID = 0;
  std::string Reason, StatOutcome, Status;
  std::optional<TimePoint> PriorPushedAt, PushedAt;
  int64_t SizeKB = 0, ClonedBytes = 0, ArchiveBytes = 0;
  engine::Phases Phases;
  bool Probed = false;
  std::string Head, Refs, ProbeError;
};

class Telemetry {
 public:
  virtual ~Telemetry() = default;
  virtual void Log(const Context& ctx, logging::Level level, const std::string& message,
                   const std::string& repository) = 0;
  virtual void Result(const Context& ctx, const RepoResult& result) = 0;
  virtual void Progress(const Context& ctx, const engine::Progress& progress) = 0;
};

// An optional further capability of a telemetry object.
class ResearchRecorder {
 public:
  virtual ~ResearchRecorder() = default;
  virtual void Research(const Context& ctx, const std::vector<ResearchSample>& samples) = 0;
};

using ProbeFunc =
    std::function<stw::Result<archive::ProbeResult>(const Context&, const archive::Source&)>;

struct Research {
  int SampleEvery = 0;  // 0 or less: no probing
  ProbeFunc Probe;
  nanoseconds ProbeTimeout = settings::kProbeTimeout;
};

struct Options {
  std::string Format{};
  int Concurrency = 0;
  bool PruneDeleted = false;
  nanoseconds PruneAfter{0};
  int MaxDeletions = 0;
  bool AllowPrivate = false;
  std::string WithheldReason{};
  bool LegacyCleanup = false;
  bool DryRun = false;
  std::ostream* Out = nullptr;
  std::vector<std::string> Only{};
  bool IgnoreUnlisted = false;
  int Limit = 0;
  bool Force = false;
  std::vector<std::string> ForceRepos{};
  // Listed repositories kept out of scope (never backed up, missing or
  // pruned): owner/name patterns, forks, archived repositories.
  std::vector<std::string> Exclude{};
  std::optional<engine::Research> Research{};
  bool VerifyContent = false;
  bool SkipForks = false;
  bool SkipArchived = false;
  // Which generations of each archive are kept; none set: the current
  // archive and the sink's previous generation.
  settings::KeepPolicy Keep{};
  // Whether bundles carry the pull-request heads; an unchanged repository's
  // are listed every settings::kPullRefsCheckEvery.
  bool PullRefs = false;
  // The largest repository listed only as starred that is backed up, in
  // bytes by GitHub's size; a larger one is left out with a warning.
  int64_t StarredMaxSize = settings::kDefaultStarredMaxSize;
  // The public keys every archive is encrypted to before it is stored;
  // none: archives are stored as they are made.
  std::vector<age::Recipient> EncryptTo{};
};

struct RunPhases {
  nanoseconds List{0}, LoadState{0}, Plan{0}, Probe{0}, BackUp{0};
};

struct ArchiveStats {
  int Count = 0;
  int64_t TotalBytes = 0;
  std::string LargestKey;
  int64_t LargestBytes = 0;
};

// What a run did with one kind of thing kept beside the repositories (their
// wikis, metadata, ...), counted apart so that the repository counters keep
// their meaning. NoPages counts wikis
// without pages; NotPermitted, metadata GitHub would not give in full;
// TooLarge, of assets, those over their size limit.
struct CompanionCounts {
  int InScope = 0, ToBackUp = 0, BackedUp = 0, Unchanged = 0, NoPages = 0, NotPermitted = 0,
      TooLarge = 0, Failed = 0, Withheld = 0, Missing = 0, NewlyMissing = 0, Pruned = 0;
  int64_t Requests = 0;        // of a reading kind: the REST requests its readings made
  int64_t MissingObjects = 0;  // objects whose server has no content for them
  bool operator==(const CompanionCounts&) const = default;
  bool Any() const { return *this != CompanionCounts{}; }
};

struct Summary {
  int Listed = 0, InScope = 0, BackedUp = 0, Unchanged = 0, Empty = 0, TooLarge = 0, Failed = 0,
      Withheld = 0, Deferred = 0, Missing = 0, NewlyMissing = 0, LeftOut = 0, Pruned = 0,
      LegacyRemoved = 0, ToBackUp = 0;
  int64_t EstimatedBytes = 0;
  std::map<std::string, std::string> Outcomes;
  std::vector<std::string> Problems;
  ArchiveStats Archives;
  RunPhases Phases;
  std::map<std::string, int> Reasons;
  std::map<std::string, int> StatOutcomes;
  // By kind (Kind::Id), in no kind's order: the kinds' own list orders them.
  std::map<std::string, CompanionCounts, std::less<>> Kinds;

  int Skipped() const { return Unchanged + Withheld + Empty + TooLarge; }
};

struct RunOutcome {
  std::optional<engine::Summary> Summary;
  Error Err;
};

class Kind;

struct Engine {
  // The kinds of things kept beside the repositories that a run may back up
  // (each backs up its own when Kind::On says so), in the order they are
  // reported.
  std::vector<std::shared_ptr<const Kind>> Kinds;
  std::function<stw::Result<std::vector<discovery::Repo>>(const Context&)> Lister;
  std::function<stw::Result<discovery::CloneSpec>(const Context&, const discovery::Repo&)>
      Transport;
  // base: the refs the archive before leaves, to make an increment against
  // (null: a whole archive); an archiver without kept mirrors ignores it.
  std::function<stw::Result<archive::Archive>(const Context&, const archive::Source&,
                                              std::string_view format, std::string_view key,
                                              const archive::Refs* base)>
      Archiver;
  std::shared_ptr<sink::Sink> Sink;
  std::shared_ptr<state::Store> State;
  // Optional: asks GitHub about one repository by its display name.
  std::function<stw::Result<discovery::Lister::Found>(const Context&, std::string_view)> Lookup;
  // Optional: whether the token owner still stars a repository, by its
  // display name: how one listed only as starred is found gone.
  std::function<stw::Result<bool>(const Context&, std::string_view)> Starred;
  // Optional: whether gist id still exists, or with starred whether the
  // token owner still stars it: how a gist is found gone.
  std::function<stw::Result<bool>(const Context&, std::string_view id, bool starred)> GistPresent;
  // Lists a repository's pull-request heads (their fingerprint): how a push
  // to a pull request, which moves no push time, is found (needed when
  // Options::PullRefs is set).
  std::function<stw::Result<std::string>(const Context&, const archive::Source&)> PullRefs;
  // Optional: deletes the kept mirror of the repository archived under a key
  // once that archive is pruned.
  std::function<stw::Status(std::string_view key)> ForgetMirror;
  std::shared_ptr<engine::Telemetry> Telemetry;  // optional
  std::optional<logging::Logger> Log;
  std::function<TimePoint()> Now;

  RunOutcome Run(const Context& ctx, Options options) const;
};

}  // namespace stw::engine
