// The metadata of a run's repositories, and what it shares with their
// release assets, both read from the REST API in the run. It has no push time: each one is
// read in the run, where the entity tags kept from its previous reading
// make an unchanged listing a 304, and only what changed is read and merged
// into the previous archive.
#include "services/stowline-worker/engine/metadata.h"

#include <array>

#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/engine/chains.h"
#include "services/stowline-worker/settings/assets.h"
#include "services/stowline-worker/settings/gist.h"
#include "services/stowline-worker/settings/metadata.h"

namespace stw::engine {
namespace {

// The archive the row records, read back and checked against its digest.
Result<std::string> ReadStored(const Context& ctx, sink::Sink& sink, const state::Repo& row) {
  auto* reader = sink::CapabilityOf<sink::Reader>(sink);
  if (reader == nullptr) return Fail(Errorf("the sink cannot read archives back"));
  STW_ASSIGN_OR_RETURN(auto stream, reader->Open(ctx, row.ArchiveKey));
  sink::VerifyingReader verified(ctx, *stream, row.ArchiveSize, row.ArchiveSHA256);
  std::string out;
  std::array<char, 1 << 16> buf;
  for (;;) {
    STW_ASSIGN_OR_RETURN(const size_t n, verified.Read(buf.data(), buf.size()));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

}  // namespace

std::vector<size_t> PlanReadings(Plan& plan, const Options& options,
                                 const std::vector<state::Repo>& rows, const RowFinder& find_row,
                                 Companion companion) {
  const bool metadata = companion == Companion::kMetadata;
  const std::string_view suffix = metadata ? settings::kMetadataSuffix : settings::kAssetsSuffix;
  std::vector<size_t> to_verify;
  for (const Item& item : plan.items) {
    if (item.repo.Disabled) continue;               // GitHub blocks access to all of it
    if (settings::IsGistName(item.name)) continue;  // a gist has no issues, pulls or releases
    Item& reading = plan.companions.emplace_back();
    reading.companion = companion;
    reading.repo = item.repo;
    reading.repo.FullName += suffix;
    reading.name = item.name + std::string(suffix);
    const std::string& owner = item.repo.Owner.Login;
    if (auto key = StoredKey(metadata ? archive::MetadataKey(owner, item.repo.Name)
                                      : archive::AssetsKey(owner, item.repo.Name),
                             options)) {
      reading.key = std::move(*key);
    } else {
      reading.key_err = key.error();
    }
    if (const std::optional<size_t> row = find_row(reading.name)) reading.prev = &rows[*row];
    // It goes where its repository may go.
    if (item.act == Action::kWithhold) {
      reading.act = Action::kWithhold;
      reading.code = item.code;
      reading.reason = item.reason;
      continue;
    }
    reading.act = Action::kBackup;
    const bool forced = item.code == Code::kForced;
    reading.code = forced ? Code::kForced : metadata ? Code::kMetadataCheck : Code::kAssetsCheck;
    reading.reason = forced     ? "forced: every listing is read again"
                     : metadata ? "read with the entity tags kept; an unchanged listing costs a 304"
                                : "read with the entity tag kept; unchanged releases cost a 304";
    if (reading.prev != nullptr && !reading.prev->ArchiveKey.empty())
      to_verify.push_back(plan.companions.size() - 1);
  }
  return to_verify;
}

std::vector<size_t> PlanMetadata(Plan& plan, const Options& options,
                                 const std::vector<state::Repo>& rows, const RowFinder& find_row) {
  return PlanReadings(plan, options, rows, find_row, Companion::kMetadata);
}

metadata::Job MetadataJob(const Engine& engine, const Item& item, const Options& options) {
  metadata::Job job;
  job.Owner = item.repo.Owner.Login;
  job.Name = item.repo.Name;
  job.Kinds = options.Metadata;
  job.Token = item.repo.APIToken;
  job.Releases = item.releases;
  const state::Repo* prev = item.prev;
  // A forced run, or one that doubts the stored archive or stores it under
  // another key now (encrypted or no longer), reads everything.
  if (prev == nullptr || prev->ArchiveKey.empty() || item.code == Code::kForced ||
      DoubtsStored(item.code) || prev->ArchiveKey != item.key)
    return job;
  // Damaged checkpoints only cost reading every listing again.
  if (auto left = metadata::ParseCheckpoints(prev->RemoteRefs)) job.Left = std::move(*left);
  if (!prev->EncryptedTo.empty()) {
    // Unchanged listings still cost a 304 each; a changed one is read whole.
    job.Previous = [](const Context&) -> Result<std::string> {
      return Fail(Errorf("{}", metadata::ErrPreviousSealed));
    };
    return job;
  }
  job.Previous = [sink = engine.Sink, row = *prev](const Context& ctx) {
    return ReadStored(ctx, *sink, row);
  };
  return job;
}

}  // namespace stw::engine
