// Writing what a generation read back holds under a staging directory: a
// bundle cloned (with its increments, LFS objects and HEAD), a tarball
// unpacked, a metadata archive's files, release assets.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/crypto/crypto.h"
#include "platform/files/fd.h"
#include "platform/process/process.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/increments.h"
#include "services/stowline-worker/archive/lfs.h"
#include "services/stowline-worker/assets/manifest.h"
#include "services/stowline-worker/lfs/manifest.h"
#include "services/stowline-worker/metadata/fetcher.h"
#include "services/stowline-worker/metadata/page.h"
#include "services/stowline-worker/readback/generation.h"
#include "services/stowline-worker/readback/restore_parts.h"
#include "services/stowline-worker/readback/restorer.h"
#include "services/stowline-worker/readback/stored_archive.h"
#include "services/stowline-worker/settings/assets.h"
#include "services/stowline-worker/settings/format.h"
#include "services/stowline-worker/settings/metadata.h"

namespace stw::readback {

namespace fs = std::filesystem;

Status Restorer::unpackMetadata(const Target& target, const std::string& source,
                                const std::string& staging) const {
  STW_ASSIGN_OR_RETURN(metadata::Files files, metadata::ReadArchiveFile(source));
  // Beside the documents, the page that shows them all.
  files.emplace(std::string(metadata::kMetadataPage),
                metadata::RenderPage(settings::MetadataParent(target.repo.DisplayName), files));
  for (const auto& [name, content] : files) {
    // The worker writes only relative names without "..": anything else
    // is no archive of its own.
    const fs::path relative(name);
    if (relative.is_absolute() ||
        std::any_of(relative.begin(), relative.end(), [](const fs::path& p) { return p == ".."; }))
      return Fail(Errorf("the archive names {}, outside its directory", text::Quote(name)));
    const fs::path path = fs::path(staging) / relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Fail(Errorf("create {}: {}", path.parent_path().string(), ec.message()));
    STW_ASSIGN_OR_RETURN(const files::UniqueFd fd,
                         files::Open(path.string(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    STW_TRY(files::WriteAll(fd.get(), content, path.string()));
  }
  return Ok();
}

Status Restorer::unpackAssets(const Context& ctx, const Target& target, const std::string& source,
                              const std::string& staging, std::vector<std::string>& moved) const {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd manifest_fd,
                       files::Open(source, O_RDONLY | O_CLOEXEC));
  STW_ASSIGN_OR_RETURN(const std::string text, files::ReadAll(manifest_fd.get(), source));
  STW_ASSIGN_OR_RETURN(const assets::Manifest manifest, assets::Parse(text));
  for (const auto& [asset, relative] : assets::RestorePaths(manifest)) {
    const StoredArchive stored = ReadStoredArchive(
        ctx, sink_, maker_, asset->Key, asset->StoredSHA256, asset->StoredSize,
        {.to_file = true, .temp_prefix = "stw-restore-", .identities = options_.identities});
    const std::string shown = asset->Tag + "/" + asset->Name;
    if (stored.problem) return Fail(Errorf("asset {}: {}", shown, stored.problem->detail));
    if (stored.sealed) {
      return Fail(
          Errorf("asset {} is encrypted; set BACKUP_DECRYPT_IDENTITY to restore it", shown));
    }
    const fs::path path = fs::path(staging) / relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Fail(Errorf("create {}: {}", path.parent_path().string(), ec.message()));
    fs::copy_file(stored.path, path, ec);
    if (ec) return Fail(Errorf("write {}: {}", path.string(), ec.message()));
    STW_ASSIGN_OR_RETURN(const crypto::FileDigest digest, crypto::DigestFile(ctx, path.string()));
    if (digest.sha256 != asset->SHA256 || digest.size != asset->Size) {
      return Fail(
          Errorf("asset {}: its content is not what was downloaded (SHA-256 {}, recorded {})",
                 shown, digest.sha256, asset->SHA256));
    }
    if (relative != shown) {
      // Quoted: neither name can break a line.
      moved.push_back(fmt::format("{} is restored as {}", text::Quote(shown),
                                  text::Quote((target.path / relative).string())));
    }
  }
  return Ok();
}

Status Restorer::unpackLFS(const Context& ctx, const lfs::Manifest& manifest,
                           const std::string& repository) const {
  for (const lfs::Object& object : manifest.Objects) {
    const StoredArchive stored = ReadStoredArchive(
        ctx, sink_, maker_, object.Key, object.StoredSHA256, object.StoredSize,
        {.to_file = true, .temp_prefix = "stw-restore-", .identities = options_.identities});
    if (stored.problem)
      return Fail(Errorf("LFS object {}: {}", object.OID, stored.problem->detail));
    if (stored.sealed) {
      return Fail(Errorf("LFS object {} is encrypted; set BACKUP_DECRYPT_IDENTITY to restore it",
                         object.OID));
    }
    // Where git lfs looks for it in a bare repository.
    const fs::path path = archive::LFSObjectPath(repository, object.OID);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Fail(Errorf("create {}: {}", path.parent_path().string(), ec.message()));
    fs::copy_file(stored.path, path, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(Errorf("write {}: {}", path.string(), ec.message()));
    STW_ASSIGN_OR_RETURN(const crypto::FileDigest digest, crypto::DigestFile(ctx, path.string()));
    if (digest.sha256 != object.OID) {
      return Fail(Errorf("LFS object {}: its content has SHA-256 {}", object.OID, digest.sha256));
    }
  }
  return Ok();
}

Status Restorer::unpack(const Context& ctx, const Target& target, const ReadBack& read,
                        const std::string& staging, std::vector<std::string>& moved) const {
  const std::string source = fs::absolute(read.pieces.front().path).string();
  if (target.format == settings::kBundle) {
    const std::string parent = fs::path(staging).parent_path().string();
    // A mirror clone takes every ref the bundle holds: pull-request heads
    // too, which a bare clone leaves behind.
    STW_TRY_WRAP(
        maker_.Git.Exec(ctx, parent, {"clone", "--mirror", "--quiet", "--", source, staging}),
        "clone the bundle");
    if (target.generation.Chained()) {
      STW_TRY(archive::ApplyIncrements(ctx, maker_.Git, staging, read.IncrementPaths(),
                                       target.generation.changes));
    }
    // The bundle was a temporary file or the sink's own: the restored
    // repository points nowhere.
    STW_TRY_WRAP(maker_.Git.Exec(ctx, staging, {"remote", "remove", "origin"}),
                 "forget the bundle's path");
    if (target.lfs) STW_TRY(unpackLFS(ctx, *target.lfs, staging));
    return pointHead(ctx, target, staging);
  }
  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) return Fail(Errorf("create {}: {}", staging, ec.message()));
  if (target.format == settings::kMetadataFormat) return unpackMetadata(target, source, staging);
  if (target.format == settings::kAssetsFormat)
    return unpackAssets(ctx, target, source, staging, moved);
  // GNU tar refuses absolute names and ".." in them, and sets no owner.
  process::Options options;
  options.path = "tar";
  options.args = {"-xzf", source, "-C", staging, "--no-same-owner", "--no-same-permissions"};
  options.env = process::InheritedEnvironment();
  std::string errors;
  options.on_stderr = [&errors](std::string_view s) { errors += s; };
  const process::Outcome unpacked = process::Run(ctx, options);
  if (unpacked.start_error) return Fail(Errorf("unpack the tarball: {}", unpacked.start_error));
  if (unpacked.exit_code != 0) {
    return Fail(Errorf("unpack the tarball: tar exited with {}: {}", unpacked.exit_code,
                       text::TrimSpace(errors)));
  }
  return Ok();
}

}  // namespace stw::readback
