#include "services/stowline-worker/readback/stored_archive.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <filesystem>

#include "platform/age/file.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/readback/local_fault.h"

namespace stw::readback {
namespace {

namespace fs = std::filesystem;

std::string Short(const std::string& digest) {
  return digest.size() > 12 ? digest.substr(0, 12) + "..." : digest;
}

}  // namespace

Result<std::unique_ptr<TempArchive>> TempArchive::Create(const archive::Maker& maker,
                                                         std::string_view prefix) {
  STW_ASSIGN_OR_RETURN(std::string dir, maker.NewWorkDir(prefix));
  auto temp = std::unique_ptr<TempArchive>(new TempArchive(std::move(dir)));
  STW_ASSIGN_OR_RETURN(temp->fd_, files::Open(temp->Path(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  return temp;
}

TempArchive::~TempArchive() {
  fd_.Reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string TempArchive::Path() const { return (fs::path(dir_) / "archive").string(); }

Status TempArchive::Write(std::string_view data) {
  return files::WriteAll(fd_.get(), data, Path());
}

Status TempArchive::Close() { return fd_.Close(Path()); }

StoredArchive ReadStoredArchive(const Context& ctx, sink::Sink& sink, const archive::Maker& maker,
                                const std::string& key, const std::string& sha256, int64_t size,
                                const ReadOptions& options) {
  using Kind = ArchiveProblem::Kind;
  StoredArchive read;
  const auto fail = [&read](Kind kind, std::string detail, bool local = false) {
    read.problem = ArchiveProblem{kind, std::move(detail), local};
    read.path.clear();
    read.temp.reset();
    read.plain.reset();
    return std::move(read);
  };
  if (options.to_file) {
    if (auto* filer = sink::CapabilityOf<sink::Filer>(sink)) {
      auto file = filer->File(key);
      if (!file) return fail(Kind::kUnreadable, file.error().Message());
      read.path = *file;
    } else {
      auto made = TempArchive::Create(maker, options.temp_prefix);
      if (!made) return fail(Kind::kUnreadable, "temporary file: " + made.error().Message(), true);
      read.temp = std::move(*made);
      read.path = read.temp->Path();
    }
  }
  TempArchive* temp = read.temp.get();
  bool copy_failed = false;  // the fault is the temporary file's, not the sink's
  const sink::Writer copy = [temp, &copy_failed](std::string_view data) {
    Status written = temp->Write(data);
    copy_failed = !written;
    return written;
  };
  auto object = sink::Digest(ctx, sink, key, temp ? &copy : nullptr);
  if (!object) {
    if (Is(object.error(), sink::ErrNotFound))
      return fail(Kind::kMissing, "the state records it, but the sink does not hold it");
    return fail(Kind::kUnreadable, object.error().Message(), copy_failed);
  }
  read.bytes = object->Size;
  read.sha256 = object->SHA256;
  if (!sha256.empty() &&
      (object->Size != size || text::ToLower(object->SHA256) != text::ToLower(sha256))) {
    return fail(Kind::kDamaged,
                fmt::format("content has SHA-256 {} and {} bytes; recorded: {} and {} bytes",
                            Short(object->SHA256), object->Size, Short(sha256), size));
  }
  if (temp) {
    if (auto closed = temp->Close(); !closed)
      return fail(Kind::kUnreadable, "temporary file: " + closed.error().Message(), true);
  }
  if (!read.path.empty()) {
    auto encrypted = age::LooksEncrypted(read.path);
    if (!encrypted) return fail(Kind::kUnreadable, encrypted.error().Message());
    read.encrypted = *encrypted;
  }
  if (read.encrypted) {
    read.sealed = options.identities == nullptr;
    if (read.sealed) {
      // What can be checked without a key; decrypting checks all of it.
      auto summary = age::InspectFile(ctx, read.path);
      if (!summary) return fail(Kind::kDamaged, "its encryption: " + summary.error().Message());
      read.recipients = summary->x25519_recipients;
    } else {
      auto plain = TempArchive::Create(maker, options.temp_prefix);
      if (!plain)
        return fail(Kind::kUnreadable, "temporary file: " + plain.error().Message(), true);
      read.plain = std::move(*plain);
      if (auto closed = read.plain->Close(); !closed)
        return fail(Kind::kUnreadable, "temporary file: " + closed.error().Message(), true);
      if (auto opened = age::DecryptFile(ctx, *options.identities, read.path, read.plain->Path());
          !opened) {
        return fail(Kind::kUnreadable, "decrypt: " + opened.error().Message(),
                    LocalFault(opened.error()));
      }
      read.path = read.plain->Path();
    }
  }
  return read;
}

std::optional<ArchiveProblem> SinkChecksumProblem(const Context& ctx, sink::Sink& sink,
                                                  const std::string& key,
                                                  const std::string& content_sha256) {
  using Kind = ArchiveProblem::Kind;
  const auto* records = sink::CapabilityOf<sink::RecordsChecksums>(sink);
  if (records == nullptr || !records->Records()) return std::nullopt;
  auto object = sink.Stat(ctx, key);
  if (!object) return ArchiveProblem{Kind::kUnreadable, object.error().Message()};
  if (object->SHA256.empty()) {
    return ArchiveProblem{
        Kind::kChecksum,
        "the sink keeps no SHA-256 for it (a missing or invalid .sha256 sidecar, or no sha256 metadata); the next run records it again"};
  }
  if (text::ToLower(object->SHA256) == text::ToLower(content_sha256)) return std::nullopt;
  return ArchiveProblem{
      Kind::kChecksum,
      fmt::format(
          "the sink keeps SHA-256 {} for it (its .sha256 sidecar or sha256 metadata); content has {}; the next run records it again",
          Short(object->SHA256), Short(content_sha256))};
}

}  // namespace stw::readback
