#include "services/stowline-worker/state/record.h"

#include <nlohmann/json.hpp>

#include "platform/jsonfields/fields.h"
#include "platform/text/rfc3339.h"
#include "services/stowline-worker/settings/assets.h"
#include "services/stowline-worker/settings/lfs.h"

namespace stw::state {
namespace {

// Only the manifests of release assets and LFS objects are read back from
// RemoteRefs; a wiki's fingerprint or metadata's checkpoints change without
// anything stored, and would rewrite the record for nothing.
bool KeepsManifest(std::string_view full_name) {
  return settings::IsAssetsName(full_name) || settings::IsLFSName(full_name);
}

std::string_view ManifestOf(const Repo& row) {
  return KeepsManifest(row.FullName) ? std::string_view(row.RemoteRefs) : std::string_view();
}

}  // namespace

std::string RecordKey(std::string_view archive_key) {
  return std::string(archive_key).append(kRecordSuffix);
}

bool SameRecord(const Repo& a, const Repo& b) {
  return a.FullName == b.FullName && a.DisplayName == b.DisplayName &&
         a.ArchiveFormat == b.ArchiveFormat && a.ArchiveKey == b.ArchiveKey &&
         a.ArchiveSHA256 == b.ArchiveSHA256 && a.ArchiveSize == b.ArchiveSize &&
         a.LastBackedUpAt == b.LastBackedUpAt && ManifestOf(a) == ManifestOf(b) &&
         a.DefaultBranch == b.DefaultBranch && a.Chain == b.Chain &&
         a.Generations == b.Generations && a.EncryptedTo == b.EncryptedTo;
}

std::string FormatRecord(const Repo& row) {
  // Ordered, so that the same row writes the same bytes.
  nlohmann::ordered_json record = {
      {"version", kRecordVersion},
      {"name", row.FullName},
      {"display_name", row.DisplayName},
      {"format", row.ArchiveFormat},
      {"key", row.ArchiveKey},
      {"sha256", row.ArchiveSHA256},
      {"size", row.ArchiveSize},
      {"backed_up_at",
       row.LastBackedUpAt ? text::FormatRFC3339(*row.LastBackedUpAt, text::Zone::kUTC) : ""},
      {"default_branch", row.DefaultBranch},
      {"chain", FormatChain(row.Chain)},
      {"generations", FormatGenerations(row.Generations)},
      {"manifest", ManifestOf(row)},
      {"encrypted_to", row.EncryptedTo},
  };
  return record.dump() + "\n";
}

Result<Repo> ParseRecord(std::string_view text) {
  auto parsed = jsonfields::Parse(text);
  if (!parsed) return Fail(Errorf("record: {}", parsed.error()));
  const nlohmann::json& document = *parsed;
  if (!document.is_object()) return Fail(Errorf("record: not a JSON object"));
  jsonfields::Reader r(document, jsonfields::Mode::kStrict);
  int64_t version = 0;
  r.Read("version", version);
  if (stw::Status read = r.Done(); !read) return Fail(Errorf("record: {}", read.error()));
  if (version < 1) return Fail(Errorf("record: no version"));
  if (version > kRecordVersion) {
    return Fail(Errorf(
        "record: written in version {} of the record format, this worker reads up to {}: use the worker that wrote it",
        version, kRecordVersion));
  }
  Repo row;
  std::string chain, generations, manifest;
  r.Read("name", row.FullName);
  r.Read("display_name", row.DisplayName);
  r.Read("format", row.ArchiveFormat);
  r.Read("key", row.ArchiveKey);
  r.Read("sha256", row.ArchiveSHA256);
  r.Read("size", row.ArchiveSize);
  r.ReadTime("backed_up_at", row.LastBackedUpAt);
  r.Read("default_branch", row.DefaultBranch);
  r.Read("chain", chain);
  r.Read("generations", generations);
  r.Read("manifest", manifest);
  r.Read("encrypted_to", row.EncryptedTo);
  if (stw::Status read = r.Done(); !read) return Fail(Errorf("record: {}", read.error()));
  if (row.FullName.empty() || row.ArchiveKey.empty() || row.ArchiveSHA256.empty())
    return Fail(Errorf("record: no repository, archive key or SHA-256"));
  if (row.ArchiveSize < 0) return Fail(Errorf("record: negative size {}", row.ArchiveSize));
  auto parsed_chain = ParseChain(chain);
  if (!parsed_chain) return Fail(Errorf("record: chain: {}", parsed_chain.error()));
  row.Chain = std::move(*parsed_chain);
  auto parsed_generations = ParseGenerations(generations);
  if (!parsed_generations)
    return Fail(Errorf("record: generations: {}", parsed_generations.error()));
  row.Generations = std::move(*parsed_generations);
  if (KeepsManifest(row.FullName)) row.RemoteRefs = std::move(manifest);
  if (row.DisplayName.empty()) row.DisplayName = row.FullName;
  row.Status = std::string(kOK);
  return row;
}

}  // namespace stw::state
