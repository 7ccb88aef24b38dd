#include "services/stowline-worker/readback/sink_records.h"

#include <algorithm>
#include <map>

#include "platform/age/stream.h"
#include "platform/crypto/crypto.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/cli/lines.h"
#include "services/stowline-worker/state/record.h"

namespace stw::readback {
namespace {

// A record holds refs and digests; one larger than this is no record.
constexpr int64_t kMaxRecord = int64_t{256} * 1024 * 1024;

constexpr std::string_view kEncryptedStart = "age-encryption.org/";

}  // namespace

Result<state::Repo> SinkRecords::read(const Context& ctx, const std::string& key) const {
  STW_ASSIGN_OR_RETURN(const sink::Object stat, sink_.Stat(ctx, key));
  if (stat.Size > kMaxRecord) return Fail(Errorf("{} bytes is larger than any record", stat.Size));
  std::string bytes;
  const sink::Writer into = [&bytes](std::string_view s) {
    bytes.append(s);
    return Ok();
  };
  STW_ASSIGN_OR_RETURN(const sink::Object read, sink::Digest(ctx, sink_, key, &into));
  // The sink's own checksum, where it keeps one, tells a damaged record.
  if (!stat.SHA256.empty() && text::ToLower(stat.SHA256) != read.SHA256)
    return Fail(Errorf("its content has SHA-256 {}, the sink recorded {}", read.SHA256,
                       text::ToLower(stat.SHA256)));
  if (bytes.starts_with(kEncryptedStart)) {
    if (identities_ == nullptr)
      return Fail(Errorf("it is encrypted; set BACKUP_DECRYPT_IDENTITY to read it"));
    std::string plain;
    size_t at = 0;
    const age::Reader in = [&bytes, &at](char* buf, size_t n) -> Result<size_t> {
      const size_t count = std::min(n, bytes.size() - at);
      std::copy_n(bytes.data() + at, count, buf);
      at += count;
      return count;
    };
    STW_TRY(age::Decrypt(ctx, *identities_, in, [&plain](std::string_view s) {
      plain.append(s);
      return Ok();
    }));
    bytes = std::move(plain);
  }
  STW_ASSIGN_OR_RETURN(state::Repo row, state::ParseRecord(bytes));
  // A record copied or renamed would describe another row's archive.
  if (state::RecordKey(row.ArchiveKey) != key)
    return Fail(Errorf("it describes the archive {}, which is not its own", row.ArchiveKey));
  return row;
}

Result<std::vector<state::Repo>> SinkRecords::Load(const Context& ctx) {
  if (rows_) return *rows_;
  auto* lister = sink::CapabilityOf<sink::Lister>(sink_);
  if (lister == nullptr) return Fail(Errorf("this sink cannot list the records it keeps"));
  STW_ASSIGN_OR_RETURN(const std::vector<std::string> keys,
                       lister->List(ctx, state::kRecordSuffix));
  // Two records of one repository (a crash between storing the record of
  // its new key and removing its old one): the later one counts.
  std::map<std::string, state::Repo, std::less<>> newest;
  for (const std::string& key : keys) {
    if (Error err = ctx.Err()) return Fail(err);
    auto row = read(ctx, key);
    if (!row) {
      ++refused_;
      cli::Say(out_, cli::Tag::kWarn, "record {} not used: {}", key, row.error().Message());
      continue;
    }
    auto [at, added] = newest.try_emplace(row->FullName, *row);
    if (!added && row->LastBackedUpAt > at->second.LastBackedUpAt) at->second = std::move(*row);
  }
  std::vector<state::Repo> rows;
  rows.reserve(newest.size());
  for (auto& [name, row] : newest) rows.push_back(std::move(row));
  rows_ = rows;
  return rows;
}

stw::Status SinkRecords::Save(const Context& /*ctx*/, const state::Repo& /*row*/) {
  return Fail(Errorf("the records stored in the sink are read, never written here"));
}

stw::Status SinkRecords::BeginGroup() { return Save(Background(), {}); }
stw::Status SinkRecords::CommitGroup() { return Save(Background(), {}); }

}  // namespace stw::readback
