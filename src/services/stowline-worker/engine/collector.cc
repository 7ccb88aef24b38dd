#include "services/stowline-worker/engine/collector.h"

#include <algorithm>
#include <array>

#include "platform/text/strings.h"
#include "services/stowline-worker/archive/format.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/engine/run_parts.h"
#include "services/stowline-worker/settings/assets.h"
#include "services/stowline-worker/settings/lfs.h"
#include "services/stowline-worker/settings/metadata.h"
#include "services/stowline-worker/settings/wiki.h"
#include "services/stowline-worker/state/record.h"

namespace stw::engine {
namespace {

// "owner__name": an owner (GitHub logins hold no "_") and a name, both
// non-empty.
bool IsStem(std::string_view stem) {
  const size_t at = stem.find("__");
  return at != std::string_view::npos && at > 0 && at + 2 < stem.size();
}

// The stem of an archive's key, or nullopt when key is none.
std::optional<std::string_view> ArchiveStem(std::string_view key) {
  key = archive::PlainKey(key);
  const std::string bundle = "." + std::string(archive::Extension(settings::kBundle));
  const std::string tarball = "." + std::string(archive::Extension(settings::kTarball));
  const std::array<std::string_view, 5> extensions = {bundle, tarball, settings::kMetadataExtension,
                                                      settings::kAssetsExtension,
                                                      settings::kLFSExtension};
  for (const std::string_view extension : extensions) {
    if (!key.ends_with(extension)) continue;
    const std::string_view stem = key.substr(0, key.size() - extension.size());
    if (IsStem(stem)) return stem;
  }
  return std::nullopt;
}

// The stem of a release asset's key, or nullopt when key is none.
std::optional<std::string_view> AssetStem(std::string_view key) {
  key = archive::PlainKey(key);
  const size_t at = key.rfind(settings::kAssetInfix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view ids = key.substr(at + settings::kAssetInfix.size());
  const size_t dash = ids.find('-');
  if (dash == std::string_view::npos || !text::AllDigits(ids.substr(0, dash)) ||
      !text::AllDigits(ids.substr(dash + 1)))
    return std::nullopt;
  const std::string_view stem = key.substr(0, at);
  return IsStem(stem) ? std::optional(stem) : std::nullopt;
}

// key without a chain's or a kept generation's ending, when it has one.
std::string_view WithoutCopyEnding(std::string_view key) {
  if (const std::string_view source = state::IncrementSource(key); !source.empty()) return source;
  if (const std::string_view source = state::GenerationSource(key); !source.empty()) return source;
  return key;
}

void Append(std::vector<std::string>& to, std::vector<std::string> keys) {
  for (std::string& key : keys) to.push_back(std::move(key));
}

void SortUnique(std::vector<std::string>& strings) {
  std::sort(strings.begin(), strings.end());
  strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
}

bool Contains(const std::vector<std::string>& sorted, std::string_view s) {
  return std::binary_search(sorted.begin(), sorted.end(), s, std::less<>());
}

bool Owned(const std::vector<std::string>& stems, std::string_view stem) {
  // GitHub reserves names ending in ".wiki" for wikis: such a stem is its
  // repository's wiki.
  return Contains(stems, stem) ||
         (stem.ends_with(settings::kWikiSuffix) && Contains(stems, settings::WikiParent(stem)));
}

}  // namespace

std::vector<std::string> ReachedKeys(const KindList& kinds, const state::Repo& row) {
  std::vector<std::string> keys;
  if (!row.ArchiveKey.empty()) {
    keys.push_back(row.ArchiveKey);
    keys.push_back(state::RecordKey(row.ArchiveKey));
  }
  for (const state::Link& link : row.Chain.Links) keys.push_back(link.Key);
  for (const state::Link& link : row.Chain.Replaced) keys.push_back(link.Key);
  keys.push_back(row.Chain.ReplacedFull.Key);
  Append(keys, state::GenerationKeys(row.Generations));
  if (const Kind* kind = KindOf(kinds, row.FullName)) Append(keys, kind->KeysOf(row));
  std::erase(keys, std::string());
  SortUnique(keys);
  return keys;
}

std::optional<OwnKey> ParseOwnKey(std::string_view key) {
  if (!sink::ValidKey(key)) return std::nullopt;
  if (key.starts_with(settings::kLFSObjectPrefix)) {
    const std::string_view oid = archive::PlainKey(key.substr(settings::kLFSObjectPrefix.size()));
    return settings::IsLFSObjectID(oid) ? std::optional(OwnKey{"", false}) : std::nullopt;
  }
  if (state::IsRecordKey(key)) {
    const auto stem = ArchiveStem(key.substr(0, key.size() - state::kRecordSuffix.size()));
    return stem ? std::optional(OwnKey{*stem, true}) : std::nullopt;
  }
  if (const auto stem = ArchiveStem(WithoutCopyEnding(key))) return OwnKey{*stem};
  if (const auto stem = AssetStem(key)) return OwnKey{*stem};
  return std::nullopt;
}

RowsSeen RowsOf(std::span<const state::Repo> rows) {
  RowsSeen seen;
  seen.reserve(rows.size());
  for (const state::Repo& row : rows) seen.push_back(&row);
  return seen;
}

Result<CollectionPlan> PlanCollection(const Context& ctx, sink::Lister& lister,
                                      const CollectionInput& input) {
  // Each row's keys are worked out once: what the rows after reach, and the
  // stems of the rows before and after. Sorted vectors rather than sets: a
  // run over thousands of rows holds them at its peak.
  std::vector<std::string> reached;
  reached.reserve(2 * input.after.size());
  std::vector<std::string> stems;
  stems.reserve(input.after.size());
  for (const state::Repo* row : input.after) {
    for (std::string& key : ReachedKeys(input.kinds, *row)) {
      if (auto own = ParseOwnKey(key); own && !own->stem.empty()) stems.emplace_back(own->stem);
      reached.push_back(std::move(key));
    }
  }
  SortUnique(reached);
  const auto reaches = [&reached](std::string_view key) { return Contains(reached, key); };
  // An LFS object is shared by every repository, of other states too: only
  // one a row of this state named goes, once none names it.
  std::vector<std::string> released;
  for (const state::Repo* row : input.before) {
    for (std::string& key : ReachedKeys(input.kinds, *row)) {
      const auto own = ParseOwnKey(key);
      if (!own) continue;
      if (!own->stem.empty()) {
        stems.emplace_back(own->stem);
      } else if (!reaches(key)) {
        released.push_back(std::move(key));
      }
    }
  }
  SortUnique(stems);
  SortUnique(released);
  if (stems.empty() && released.empty()) return CollectionPlan{};

  // One listing under what the prefixes share rather than one a
  // repository: a run over thousands of them reads the sink's keys once.
  std::optional<std::string> common;
  const auto share = [&common](std::string_view prefix) {
    if (!common) {
      common = std::string(prefix);
      return;
    }
    const auto [at, unused] =
        std::mismatch(common->begin(), common->end(), prefix.begin(), prefix.end());
    common->resize(static_cast<size_t>(at - common->begin()));
  };
  for (const std::string& stem : stems) share(stem + ".");
  if (!released.empty()) share(settings::kLFSObjectPrefix);
  STW_ASSIGN_OR_RETURN(std::vector<std::string> listed, lister.ListUnder(ctx, *common));
  std::vector<std::string> records, rest;
  for (std::string& key : listed) {
    if (reaches(key)) continue;  // the most of them
    const auto own = ParseOwnKey(key);
    if (!own) continue;
    const bool ours = own->stem.empty() ? Contains(released, key) : Owned(stems, own->stem);
    if (ours) (own->record ? records : rest).push_back(std::move(key));
  }
  SortUnique(records);
  SortUnique(rest);
  CollectionPlan plan;
  plan.keys = std::move(records);
  for (std::string& key : rest) plan.keys.push_back(std::move(key));
  return plan;
}

void LogCollection(const Context& ctx, const logging::Logger& log, const CollectionPlan& plan) {
  if (plan.Empty()) return;
  log.Info(ctx, "Stored keys no row reaches are removed",
           {{"count", static_cast<int64_t>(plan.keys.size())}, {"keys", plan.keys}});
}

Collected ExecuteCollection(const Context& ctx, sink::Sink& sink, const CollectionPlan& plan) {
  Collected done;
  std::set<std::string> kept_records;
  for (const std::string& key : plan.keys) {
    if (ctx.Err()) break;
    if (kept_records.contains(state::RecordKey(key))) {
      done.failed.emplace_back(key, Errorf("its record could not be removed"));
      continue;
    }
    if (auto deleted = sink.Delete(ctx, key); !deleted) {
      if (state::IsRecordKey(key)) kept_records.insert(key);
      done.failed.emplace_back(key, deleted.error());
      continue;
    }
    done.deleted.push_back(key);
  }
  return done;
}

void Collect(const Context& ctx, const Engine& engine, const Recorder& recorder, Batch& batch) {
  auto* lister = sink::CapabilityOf<sink::Lister>(*engine.Sink);
  if (lister == nullptr) return;
  const logging::Logger log = LoggerOf(engine);
  auto plan = PlanCollection(ctx, *lister,
                             {RowsOf(recorder.Loaded()), recorder.CurrentRows(), engine.Kinds});
  if (!plan) {
    log.Warn(ctx, "Could not list the stored keys; a later run removes what no row reaches",
             {{"error", plan.error()}});
    return;
  }
  LogCollection(ctx, log, *plan);
  Collected done = ExecuteCollection(ctx, *engine.Sink, *plan);
  for (std::string& key : done.deleted)
    batch.Add(Removal{std::move(key), RemovalKind::kCollected, ""});
  for (const auto& [key, err] : done.failed) {
    log.Warn(ctx, "Could not remove a stored key no row reaches", {{"key", key}, {"error", err}});
  }
}

}  // namespace stw::engine
