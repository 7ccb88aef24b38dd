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

// What every one of prefixes begins with.
std::string CommonPrefix(const std::vector<std::string>& prefixes) {
  std::string_view common = prefixes.front();
  for (const std::string& prefix : prefixes) {
    const auto [at, unused] =
        std::mismatch(common.begin(), common.end(), prefix.begin(), prefix.end());
    common = common.substr(0, static_cast<size_t>(at - common.begin()));
  }
  return std::string(common);
}

bool Owned(const std::set<std::string>& stems, std::string_view stem) {
  // GitHub reserves names ending in ".wiki" for wikis: such a stem is its
  // repository's wiki.
  return stems.contains(std::string(stem)) ||
         (stem.ends_with(settings::kWikiSuffix) &&
          stems.contains(std::string(settings::WikiParent(stem))));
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
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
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
    return stem ? std::optional(OwnKey{std::string(*stem), true}) : std::nullopt;
  }
  if (const auto stem = ArchiveStem(WithoutCopyEnding(key))) return OwnKey{std::string(*stem)};
  if (const auto stem = AssetStem(key)) return OwnKey{std::string(*stem)};
  return std::nullopt;
}

std::set<std::string> OwnedStems(const KindList& kinds, std::span<const state::Repo> rows) {
  std::set<std::string> stems;
  for (const state::Repo& row : rows) {
    for (const std::string& key : ReachedKeys(kinds, row)) {
      if (auto own = ParseOwnKey(key); own && !own->stem.empty()) stems.insert(own->stem);
    }
  }
  return stems;
}

Result<CollectionPlan> PlanCollection(const Context& ctx, sink::Lister& lister,
                                      const CollectionInput& input) {
  std::set<std::string> reached;
  for (const state::Repo& row : input.after) {
    for (std::string& key : ReachedKeys(input.kinds, row)) reached.insert(std::move(key));
  }
  std::set<std::string> stems = OwnedStems(input.kinds, input.before);
  stems.merge(OwnedStems(input.kinds, input.after));

  // An LFS object is shared by every repository, of other states too: only
  // one a row of this state named goes, once none names it.
  std::set<std::string> released;
  for (const state::Repo& row : input.before) {
    for (std::string& key : ReachedKeys(input.kinds, row)) {
      if (auto own = ParseOwnKey(key); own && own->stem.empty() && !reached.contains(key))
        released.insert(std::move(key));
    }
  }
  std::vector<std::string> prefixes;
  prefixes.reserve(stems.size() + 1);
  for (const std::string& stem : stems) prefixes.push_back(stem + ".");
  if (!released.empty()) prefixes.emplace_back(settings::kLFSObjectPrefix);
  if (prefixes.empty()) return CollectionPlan{};

  // One listing under what the prefixes share rather than one a
  // repository: a run over thousands of them reads the sink's keys once.
  STW_ASSIGN_OR_RETURN(std::vector<std::string> listed,
                       lister.ListUnder(ctx, CommonPrefix(prefixes)));
  std::set<std::string> records, rest;
  for (std::string& key : listed) {
    const auto own = ParseOwnKey(key);
    if (!own || reached.contains(key)) continue;
    if (own->stem.empty() ? released.contains(key) : Owned(stems, own->stem))
      (own->record ? records : rest).insert(std::move(key));
  }
  CollectionPlan plan;
  plan.keys.assign(records.begin(), records.end());
  plan.keys.insert(plan.keys.end(), rest.begin(), rest.end());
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
  const std::vector<state::Repo> now = recorder.CurrentRows();
  auto plan = PlanCollection(ctx, *lister, {recorder.Loaded(), now, engine.Kinds});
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
