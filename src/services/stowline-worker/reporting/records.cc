#include "services/stowline-worker/reporting/records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/text/quote.h"
#include "platform/text/rfc3339.h"

namespace stw::reporting {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr size_t kMaxText = 8192;
constexpr std::string_view kEllipsis = "\u2026";

int64_t MS(std::chrono::nanoseconds d) { return duration_cast<milliseconds>(d).count(); }

std::optional<PhasesMS> PhasesOf(const engine::Phases& p) {
  if (p.Clone.count() == 0 && p.Pack.count() == 0 && p.Upload.count() == 0) return std::nullopt;
  return PhasesMS{MS(p.Clone), MS(p.Pack), MS(p.Upload)};
}

std::string Time(TimePoint t) { return text::FormatRFC3339(t, text::Zone::kUTC); }

// An absent time, as the contract's time encoding writes its zero value: a
// dashboard shows the Unix epoch as a real date.
constexpr std::string_view kNoTime = "0001-01-01T00:00:00Z";

json PhasesJSON(const PhasesMS& p) {
  return json{{"clone", p.Clone}, {"pack", p.Pack}, {"upload", p.Upload}};
}

void TextIfAny(json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

void NumberIfAny(json& out, const char* key, int64_t value) {
  if (value != 0) out[key] = value;
}

// Our own texts are clean; a dump never fails on them.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

namespace {

// At most max bytes, cut at a character boundary and ending in "…".
std::string Cut(std::string text, size_t max) {
  if (text.size() <= max) return text;
  if (max <= kEllipsis.size()) return "";
  size_t cut = max - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + std::string(kEllipsis);
}

}  // namespace

std::string ShortText(std::string_view text, size_t max) { return Cut(CleanText(text), max); }

std::string CleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const text::DecodedRune d = text::DecodeRune(text);
    if (!d.valid()) {
      out += "\uFFFD";
      text.remove_prefix(1);
      continue;
    }
    if (d.rune != 0) out.append(text.substr(0, static_cast<size_t>(d.width)));
    text.remove_prefix(static_cast<size_t>(d.width));
  }
  return Cut(std::move(out), kMaxText);
}

std::string LevelName(logging::Level level) {
  const int v = static_cast<int>(level);
  const auto named = [v](const char* name, int base) {
    const int offset = v - base;
    return offset == 0 ? std::string(name) : fmt::format("{}{:+d}", name, offset);
  };
  if (v < static_cast<int>(logging::Level::kInfo))
    return named("debug", static_cast<int>(logging::Level::kDebug));
  if (v < static_cast<int>(logging::Level::kWarn))
    return named("info", static_cast<int>(logging::Level::kInfo));
  if (v < static_cast<int>(logging::Level::kError))
    return named("warn", static_cast<int>(logging::Level::kWarn));
  return named("error", static_cast<int>(logging::Level::kError));
}

Snapshot SnapshotInput::Row() const {
  return Snapshot{CapturedAt,
                  HeadCommit,
                  HeadMessage,
                  HeadTime,
                  TotalCommits,
                  BranchCount,
                  TagCount,
                  Archives.Count,
                  Archives.TotalBytes,
                  Archives.LargestKey,
                  Archives.LargestBytes};
}

Completion MakeCompletion(const engine::Summary* summary, std::chrono::nanoseconds duration,
                          const Error& err) {
  Completion c;
  if (summary != nullptr) {
    c.Total = summary->InScope;
    c.Successful = summary->BackedUp;
    c.Failed = summary->Failed;
    c.Skipped = summary->Skipped();
    if (!summary->Reasons.empty()) {
      RunTelemetry t;
      const engine::RunPhases& p = summary->Phases;
      t.PhasesMS = {{"list", MS(p.List)},
                    {"load_state", MS(p.LoadState)},
                    {"plan", MS(p.Plan)},
                    {"probe", MS(p.Probe)},
                    {"back_up", MS(p.BackUp)}};
      for (const auto& [reason, n] : summary->Reasons) t.Reasons[reason] = n;
      for (const auto& [outcome, n] : summary->StatOutcomes) t.StatOutcomes[outcome] = n;
      c.Telemetry = std::move(t);
    }
  }
  c.DurationMS = MS(duration);
  if (err) c.Error = err.Message();
  return c;
}

Result ResultRow(const engine::RepoResult& r) {
  Result row;
  row.Repository = r.Repository;
  row.Status = r.Status;
  row.CommitHash = r.CommitHash;
  row.ArchiveSize = r.ArchiveSize;
  row.DurationMS = MS(r.Duration);
  row.Error = CleanText(r.Error);
  row.Reason = r.Reason;
  row.StatOutcome = r.StatOutcome;
  row.Phases = PhasesOf(r.Phases);
  row.ClonedBytes = r.ClonedBytes;
  return row;
}

std::vector<ResearchSample> ResearchRows(const std::vector<engine::ResearchSample>& samples) {
  std::vector<ResearchSample> rows;
  rows.reserve(samples.size());
  for (const auto& s : samples) {
    ResearchSample row;
    row.RepoID = s.RepoID;
    row.Reason = s.Reason;
    row.Status = s.Status;
    row.StatOutcome = s.StatOutcome;
    row.PriorPushedAt = s.PriorPushedAt;
    row.PushedAt = s.PushedAt;
    row.SizeKB = s.SizeKB;
    row.ClonedBytes = s.ClonedBytes;
    row.ArchiveBytes = s.ArchiveBytes;
    row.Phases = PhasesOf(s.Phases);
    if (s.Probed) row.Shadow = ShadowProbe{s.Head, s.Refs, s.ProbeError};
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string Encode(const LogEntry& r) {
  return Dump(json{{"level", r.Level},
                   {"message", r.Message},
                   {"repository", r.Repository},
                   {"time", Time(r.Time)}});
}

std::string Encode(const Result& r) {
  json out{{"repository", r.Repository},  {"status", r.Status},
           {"commit_hash", r.CommitHash}, {"archive_size", r.ArchiveSize},
           {"duration_ms", r.DurationMS}, {"error", r.Error}};
  TextIfAny(out, "reason", r.Reason);
  TextIfAny(out, "stat_outcome", r.StatOutcome);
  if (r.Phases) out["phases_ms"] = PhasesJSON(*r.Phases);
  NumberIfAny(out, "cloned_bytes", r.ClonedBytes);
  return Dump(out);
}

std::string Encode(const Progress& r) {
  return Dump(json{{"successful", r.Successful}, {"failed", r.Failed}, {"skipped", r.Skipped}});
}

std::string Encode(const Snapshot& r) {
  return Dump(json{{"captured_at", Time(r.CapturedAt)},
                   {"head_commit", r.HeadCommit},
                   {"head_message", r.HeadMessage},
                   {"head_time", r.HeadTime ? Time(*r.HeadTime) : std::string(kNoTime)},
                   {"total_commits", r.TotalCommits},
                   {"branch_count", r.BranchCount},
                   {"tag_count", r.TagCount},
                   {"archive_count", r.ArchiveCount},
                   {"archive_bytes", r.ArchiveBytes},
                   {"largest_key", r.LargestKey},
                   {"largest_bytes", r.LargestBytes}});
}

std::string Encode(const ResearchSample& r) {
  json out{{"repo_id", r.RepoID}, {"reason", r.Reason}};
  TextIfAny(out, "status", r.Status);
  TextIfAny(out, "stat_outcome", r.StatOutcome);
  if (r.PriorPushedAt) out["prior_pushed_at"] = Time(*r.PriorPushedAt);
  if (r.PushedAt) out["pushed_at"] = Time(*r.PushedAt);
  out["size_kb"] = r.SizeKB;
  NumberIfAny(out, "cloned_bytes", r.ClonedBytes);
  NumberIfAny(out, "archive_bytes", r.ArchiveBytes);
  if (r.Phases) out["phases_ms"] = PhasesJSON(*r.Phases);
  if (r.Shadow) {
    json shadow = json::object();
    TextIfAny(shadow, "head", r.Shadow->Head);
    TextIfAny(shadow, "refs", r.Shadow->Refs);
    TextIfAny(shadow, "error", r.Shadow->Error);
    out["shadow"] = shadow;
  }
  return Dump(out);
}

std::string Encode(const RunTelemetry& r) {
  json out = json::object();
  const auto map = [&out](const char* key, const std::map<std::string, int64_t>& m) {
    if (m.empty()) return;
    json object = json::object();
    for (const auto& [k, v] : m) object[k] = v;  // a std::map: sorted keys
    out[key] = object;
  };
  map("phases_ms", r.PhasesMS);
  map("reasons", r.Reasons);
  map("stat_outcomes", r.StatOutcomes);
  return Dump(out);
}

std::string Encode(const Agent& r) {
  json out = json::object();
  TextIfAny(out, "version", r.Version);
  TextIfAny(out, "os", r.OS);
  TextIfAny(out, "sink", r.Sink);
  return out.empty() ? "" : Dump(out);
}

}  // namespace stw::reporting
