// What a linked run reports to the control plane, as the wire records and
// the conversions from the engine's own records.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/logging/logging.h"
#include "services/stowline-worker/engine/engine.h"

namespace stw::reporting {

using TimePoint = std::chrono::system_clock::time_point;

struct PhasesMS {
  int64_t Clone = 0, Pack = 0, Upload = 0;
};

struct LogEntry {
  std::string Level, Message, Repository;
  TimePoint Time;
};

struct Result {
  std::string Repository, Status, CommitHash;
  int64_t ArchiveSize = 0;
  int64_t DurationMS = 0;
  std::string Error;
  std::string Reason, StatOutcome;  // left out when empty
  std::optional<PhasesMS> Phases;   // left out when absent
  int64_t ClonedBytes = 0;          // left out when zero
};

struct Progress {
  int Successful = 0, Failed = 0, Skipped = 0;
};

struct Snapshot {
  TimePoint CapturedAt;
  std::string HeadCommit, HeadMessage;
  std::optional<TimePoint> HeadTime;  // absent: a sink without a destination head
  int TotalCommits = 0, BranchCount = 0, TagCount = 0;
  int ArchiveCount = 0;
  int64_t ArchiveBytes = 0;
  std::string LargestKey;
  int64_t LargestBytes = 0;
};

struct ShadowProbe {
  std::string Head, Refs, Error;  // each left out when empty
};

struct ResearchSample {
  int64_t RepoID = 0;
  std::string Reason;
  std::string Status, StatOutcome;  // left out when empty
  std::optional<TimePoint> PriorPushedAt, PushedAt;
  int64_t SizeKB = 0;
  int64_t ClonedBytes = 0, ArchiveBytes = 0;  // left out when zero
  std::optional<PhasesMS> Phases;
  std::optional<ShadowProbe> Shadow;
};

struct RunTelemetry {
  std::map<std::string, int64_t> PhasesMS;  // each map left out when empty
  std::map<std::string, int64_t> Reasons;
  std::map<std::string, int64_t> StatOutcomes;
};

struct Agent {
  std::string Version, OS, Sink;  // each left out when empty
};

struct Completion {
  int64_t Total = 0, Successful = 0, Failed = 0, Skipped = 0;
  int64_t DurationMS = 0;
  std::string Error;
  std::optional<RunTelemetry> Telemetry;
  reporting::Agent Agent;
};

// What the run command hands in about the destination.
struct SnapshotInput {
  TimePoint CapturedAt;
  std::string HeadCommit, HeadMessage;
  std::optional<TimePoint> HeadTime;
  int TotalCommits = 0, BranchCount = 0, TagCount = 0;
  engine::ArchiveStats Archives;

  reporting::Snapshot Row() const;
};

// The completion of a run: counters from the summary (all 0 without one),
// telemetry only with a summary that has reasons.
Completion MakeCompletion(const engine::Summary* summary, std::chrono::nanoseconds duration,
                          const Error& err);
std::vector<ResearchSample> ResearchRows(const std::vector<engine::ResearchSample>& samples);
Result ResultRow(const engine::RepoResult& result);
// A log level's lower-case name; one between two standard levels is named
// after the lower with the offset ("info+2").
std::string LevelName(logging::Level level);

// Text safe to send: invalid UTF-8 becomes U+FFFD, NUL characters go, and
// more than 8192 bytes are cut at a character boundary and end in "…".
std::string CleanText(std::string_view text);
// CleanText, then at most max bytes, cut the same way.
std::string ShortText(std::string_view text, size_t max);

// The JSON of each record, with its keys in their fixed order and the
// omission rules applied.
std::string Encode(const LogEntry& r);
std::string Encode(const Result& r);
std::string Encode(const Progress& r);
std::string Encode(const Snapshot& r);
std::string Encode(const ResearchSample& r);
std::string Encode(const RunTelemetry& r);
std::string Encode(const Agent& r);  // empty when every field is empty

}  // namespace stw::reporting
