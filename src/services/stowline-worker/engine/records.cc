// The records the sink keeps of the state's rows, beside the archives they
// describe: a restore without the state file reads them.
#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "services/stowline-worker/engine/encryption.h"
#include "services/stowline-worker/engine/run_parts.h"
#include "services/stowline-worker/state/record.h"

namespace stw::engine {

Records::Records(const Engine& engine, const Options& options, Batch& batch)
    : engine_(engine),
      options_(options),
      batch_(batch),
      lister_(sink::CapabilityOf<sink::Lister>(*engine.Sink)) {}

stw::Status Records::Write(const Context& ctx, const state::Repo& row) {
  std::string bytes = state::FormatRecord(row);
  // The refs and names a record holds are the repository's content: they
  // are sealed as its archives are.
  if (!options_.EncryptTo.empty()) STW_TRY(EncryptBytes(options_.EncryptTo, bytes));
  const std::string key = state::RecordKey(row.ArchiveKey);
  const std::string sha256 = crypto::Sha256Hex(bytes);
  const auto size = static_cast<int64_t>(bytes.size());
  sink::StringReadStream stream(std::move(bytes));
  if (Status put = engine_.Sink->Put(ctx, key, stream, size, sha256); !put)
    return Fail(Errorf("store the record of {}: {}", row.DisplayName, put.error()));
  batch_.AddRecord(key);
  return Ok();
}

stw::Result<bool> Records::Started(const Context& ctx) const {
  auto marker = engine_.Sink->Stat(ctx, state::kRecordsMarker);
  if (marker) return true;
  if (Is(marker.error(), sink::ErrNotFound)) return false;
  return Fail(marker.error());
}

stw::Result<std::set<std::string>> Records::Stored(const Context& ctx) const {
  STW_ASSIGN_OR_RETURN(std::vector<std::string> keys, lister_->List(ctx, state::kRecordSuffix));
  return std::set<std::string>(std::make_move_iterator(keys.begin()),
                               std::make_move_iterator(keys.end()));
}

stw::Status Records::MarkStarted(const Context& ctx) {
  const std::string bytes = fmt::format("{{\"version\":{}}}\n", state::kRecordVersion);
  sink::StringReadStream stream(bytes);
  STW_TRY(engine_.Sink->Put(ctx, state::kRecordsMarker, stream, static_cast<int64_t>(bytes.size()),
                            crypto::Sha256Hex(bytes)));
  batch_.AddRecord(std::string(state::kRecordsMarker));
  return Ok();
}

}  // namespace stw::engine
