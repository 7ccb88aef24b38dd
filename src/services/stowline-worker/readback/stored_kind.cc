#include "services/stowline-worker/readback/stored_kind.h"

#include <fcntl.h>

#include <system_error>

#include "platform/files/fd.h"
#include "services/stowline-worker/readback/stored_archive.h"

namespace stw::readback {

namespace fs = std::filesystem;

Status StoredKind::Check(const std::string& /*path*/) const { return Ok(); }

Result<std::vector<StoredObject>> StoredKind::ObjectsOf(const state::Repo& /*row*/) const {
  return std::vector<StoredObject>{};
}

std::string_view StoredKind::ObjectNoun(size_t count) const {
  return count == 1 ? "stored object" : "stored objects";
}

Status StoredKind::Unpack(const Context& /*ctx*/, const Unpacking& unpacking) const {
  return Fail(Errorf("{} is restored as a repository of its own", unpacking.row.DisplayName));
}

const StoredKind* StoredKindOf(const StoredKinds& kinds, std::string_view full_name) {
  for (const auto& kind : kinds) {
    if (kind->Names(full_name)) return kind.get();
  }
  return nullptr;
}

std::string_view RepositoryOf(const StoredKinds& kinds, std::string_view full_name) {
  const StoredKind* kind = StoredKindOf(kinds, full_name);
  return kind == nullptr ? full_name : kind->ParentOf(full_name);
}

std::string_view RestoredName(const StoredKinds& kinds, std::string_view name) {
  for (const auto& kind : kinds) {
    if (kind->Restored() == Place::kBeside) name = kind->ParentOf(name);
  }
  return name;
}

Result<std::string> ReadText(const std::string& path) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd fd, files::Open(path, O_RDONLY | O_CLOEXEC));
  return files::ReadAll(fd.get(), path);
}

Result<crypto::FileDigest> RestoreObject(const Context& ctx, const Unpacking& unpacking,
                                         const StoredObject& object, const fs::path& path,
                                         fs::copy_options options) {
  const StoredArchive stored = ReadStoredArchive(
      ctx, unpacking.sink, unpacking.maker, object.key, object.sha256, object.size,
      {.to_file = true, .temp_prefix = "stw-restore-", .identities = unpacking.identities});
  if (stored.problem) return Fail(Errorf("{}: {}", object.label, stored.problem->detail));
  if (stored.sealed) {
    return Fail(Errorf("{} is encrypted; set BACKUP_DECRYPT_IDENTITY to restore it", object.label));
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Fail(Errorf("create {}: {}", path.parent_path().string(), ec.message()));
  fs::copy_file(stored.path, path, options, ec);
  if (ec) return Fail(Errorf("write {}: {}", path.string(), ec.message()));
  return crypto::DigestFile(ctx, path.string());
}

}  // namespace stw::readback
