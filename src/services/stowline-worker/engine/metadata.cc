// The metadata of a run's repositories. It has no push time: each one is
// read in the run, where the entity tags kept from its previous reading
// make an unchanged listing a 304, and only what changed is read and merged
// into the previous archive.
#include "services/stowline-worker/engine/metadata.h"

#include <array>

#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/engine/chains.h"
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

std::vector<size_t> PlanMetadata(Plan& plan, const Options& options,
                                 const std::vector<state::Repo>& rows, const RowFinder& find_row) {
  std::vector<size_t> to_verify;
  for (const Item& item : plan.items) {
    if (item.repo.Disabled) continue;               // GitHub blocks access to all of it
    if (settings::IsGistName(item.name)) continue;  // a gist has no issues, pulls or releases
    Item& meta = plan.companions.emplace_back();
    meta.companion = Companion::kMetadata;
    meta.repo = item.repo;
    meta.repo.FullName += settings::kMetadataSuffix;
    meta.name = item.name + std::string(settings::kMetadataSuffix);
    if (auto key =
            StoredKey(archive::MetadataKey(item.repo.Owner.Login, item.repo.Name), options)) {
      meta.key = std::move(*key);
    } else {
      meta.key_err = key.error();
    }
    if (const std::optional<size_t> row = find_row(meta.name)) meta.prev = &rows[*row];
    // Metadata goes where its repository may go.
    if (item.act == Action::kWithhold) {
      meta.act = Action::kWithhold;
      meta.code = item.code;
      meta.reason = item.reason;
      continue;
    }
    meta.act = Action::kBackup;
    meta.code = item.code == Code::kForced ? Code::kForced : Code::kMetadataCheck;
    meta.reason = item.code == Code::kForced
                      ? "forced: every listing is read again"
                      : "read with the entity tags kept; an unchanged listing costs a 304";
    if (meta.prev != nullptr && !meta.prev->ArchiveKey.empty())
      to_verify.push_back(plan.companions.size() - 1);
  }
  return to_verify;
}

metadata::Job MetadataJob(const Engine& engine, const Item& item, const Options& options) {
  metadata::Job job;
  job.Owner = item.repo.Owner.Login;
  job.Name = item.repo.Name;
  job.Kinds = options.Metadata;
  job.Token = item.repo.APIToken;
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
