#include "services/stowline-worker/sink/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"
#include "platform/files/fd.h"
#include "platform/files/files.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/sink/atomic_write.h"
#include "services/stowline-worker/sink/dir_changes.h"
#include "services/stowline-worker/sink/local_layout.h"

namespace stw::sink {
namespace {

bool IsHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string ReadChecksum(const std::string& path) { return ReadChecksumAt(AT_FDCWD, path); }

std::string ReadChecksumAt(int dir_fd, const std::string& name) {
  // Called once per stored archive in every run: an absent sidecar costs
  // no error value, and reading it leaves its access time alone, so that an
  // unchanged run writes no inode (allowed only to the file's owner).
  files::UniqueFd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME));
  if (!fd && errno == EPERM)
    fd = files::UniqueFd(openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  char buf[1024];
  const auto n = files::ReadSome(fd.get(), buf, sizeof buf, name);
  if (!n) return "";
  std::string_view line(buf, *n);
  line = line.substr(0, line.find('\n'));
  const std::string_view trimmed = text::TrimSpace(line);
  const std::string_view field = trimmed.substr(0, trimmed.find_first_of(" \t\r\v\f"));
  return IsHexDigest(field) ? text::ToLower(field) : "";
}

Result<std::unique_ptr<Local>> Local::NewLocal(std::string_view dir) {
  if (dir.empty()) return Fail(Errorf("local sink: BACKUP_LOCAL_DIR is empty"));
  auto made_absolute = files::Abs(dir);
  if (!made_absolute) return Fail(Errorf("local sink: {}", made_absolute.error()));
  const std::string& absolute = *made_absolute;
  struct stat st {};
  if (stat(absolute.c_str(), &st) != 0) {
    return Fail(Errorf("local sink: backup directory: {}", OSErrorf("stat", absolute, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("local sink: {} is not a directory", absolute));
  auto dir_fd = files::Open(absolute, O_PATH | O_DIRECTORY);
  if (!dir_fd) return Fail(Errorf("local sink: backup directory: {}", dir_fd.error()));
  return std::unique_ptr<Local>(new Local(absolute, std::move(*dir_fd)));
}

std::string Local::PreviousKey(std::string_view key) const {
  return std::string(key) + std::string(kPrevSuffix);
}

std::string Local::Path(std::string_view name) const {
  std::string path = dir_;
  if (!path.ends_with('/')) path += '/';
  return path + std::string(name);
}

// What a put does with the archive already stored under its key.
struct Local::Plan {
  enum Kind {
    kNew,           // there is none
    kSidecarOnly,   // same content, without a usable sidecar: rewrite the sidecar
    kReplace,       // replace it; it becomes no generation
    kKeepPrevious,  // it becomes the previous generation
  } kind = kNew;
  std::string recorded;       // its sidecar's digest; empty when none is usable
  std::string prev_checksum;  // the digest the previous generation's sidecar records
};

Result<Local::Plan> Local::PlanPut(const Context& ctx, const std::string& key,
                                   std::string_view sha256) const {
  struct stat st {};
  if (fstatat(dir_fd_.get(), key.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Plan{Plan::kNew, "", ""};
    return Fail(OSErrorf("lstat", key, errno));
  }
  const std::string recorded = ReadChecksumAt(dir_fd_.get(), key + std::string(kChecksumSuffix));
  const std::string wanted = text::ToLower(sha256);
  // The sidecar already names the new content: no change of content.
  if (recorded == wanted) return Plan{Plan::kReplace, recorded, ""};
  auto actual = crypto::DigestFile(ctx, Path(key));
  if (!actual) return Fail(Errorf("read {}: {}", key, actual.error()));
  if (recorded.empty()) {
    // Without a sidecar only the content itself tells whether it changed;
    // identical content must not push the real previous generation out.
    if (actual->sha256 == wanted) return Plan{Plan::kSidecarOnly, "", ""};
    // Content the previous generation's sidecar records is proven intact (a
    // put stopped after making the generation and before the new file):
    // the generation keeps its sidecar.
    const std::string prev_recorded = ReadChecksumAt(
        dir_fd_.get(), key + std::string(kPrevSuffix) + std::string(kChecksumSuffix));
    return Plan{Plan::kKeepPrevious, "", prev_recorded == actual->sha256 ? prev_recorded : ""};
  }
  // A damaged current file is replaced, never kept as a generation.
  if (actual->sha256 != recorded) return Plan{Plan::kReplace, recorded, ""};
  return Plan{Plan::kKeepPrevious, recorded, recorded};
}

Status Local::Put(const Context& ctx, std::string_view key_view, ReadStream& reader, int64_t size,
                  std::string_view sha256) {
  STW_TRY(ValidKey(key_view));
  const std::string key(key_view);
  const auto failed = [&key](const Error& err) {
    return Fail(Errorf("local sink: put {}: {}", key, err));
  };
  // Everything new is staged before the first name changes, so that a
  // failure leaves the stored files as they were.
  auto content = StagedFile::Create(dir_);
  if (!content) return failed(content.error());
  if (auto copied = CopyVerified(ctx, (*content)->writer(), reader, size, sha256); !copied)
    return failed(copied.error());
  return install(ctx, key, std::move(*content), sha256);
}

Result<bool> Local::Adopt(const Context& ctx, std::string_view key_view, const std::string& path,
                          int64_t size, std::string_view sha256) {
  STW_TRY(ValidKey(key_view));
  const std::string key(key_view);
  if (!IsHexDigest(sha256)) return Fail(Errorf("local sink: put {}: no SHA-256 given", key));
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_size != size)
    return Fail(Errorf("local sink: put {}: {} does not hold {} bytes", key, path, size));
  auto content = StagedFile::Adopt(dir_, path);
  if (!content) return Fail(Errorf("local sink: put {}: {}", key, content.error()));
  if (!*content) return false;
  STW_TRY(install(ctx, key, std::move(*content), sha256));
  return true;
}

Status Local::install(const Context& ctx, const std::string& key,
                      std::unique_ptr<StagedFile> content, std::string_view sha256) {
  const std::string sidecar = key + std::string(kChecksumSuffix);
  const auto failed = [&key](const Error& err) {
    return Fail(Errorf("local sink: put {}: {}", key, err));
  };
  const auto failed_sidecar = [&key](const Error& err) {
    return Fail(Errorf("local sink: put {}{}: {}", key, kChecksumSuffix, err));
  };
  if (auto finished = content->Finish(); !finished) return failed(finished.error());
  auto plan = PlanPut(ctx, key, sha256);
  if (!plan) return failed(plan.error());
  auto new_sidecar = StageChecksum(sha256, key);
  if (!new_sidecar) return failed_sidecar(new_sidecar.error());
  std::unique_ptr<StagedFile> staged_prev_sidecar;
  if (!plan->prev_checksum.empty()) {
    auto staged = StageChecksum(plan->prev_checksum, key + std::string(kPrevSuffix));
    if (!staged) return failed_sidecar(staged.error());
    staged_prev_sidecar = std::move(*staged);
  }

  // A sidecar goes before its file changes and comes back after, so that no
  // crash leaves a sidecar that describes other content; the file names
  // change one rename at a time, and a failure undoes them all.
  DirChanges changes(dir_, dir_fd_.get());
  if (plan->kind == Plan::kKeepPrevious) {
    if (auto kept = keepPrevious(changes, key, staged_prev_sidecar.get()); !kept)
      return failed(kept.error());
  }
  if (plan->kind != Plan::kSidecarOnly) {
    if (plan->recorded != text::ToLower(sha256)) {
      if (auto removed = changes.Remove(sidecar); !removed) return failed_sidecar(removed.error());
    }
    if (auto stored = changes.Install(content->Name(), key); !stored) return failed(stored.error());
    content->Release();
  }
  if (auto written = changes.Install((*new_sidecar)->Name(), sidecar); !written)
    return failed_sidecar(written.error());
  (*new_sidecar)->Release();
  changes.Commit();
  SyncDirectory(dir_);
  return Ok();
}

// The current file becomes the previous generation, with the staged sidecar
// when its content is known (else none), while it stays the current file.
Status Local::keepPrevious(DirChanges& changes, const std::string& key, StagedFile* prev_sidecar) {
  const std::string prev = key + std::string(kPrevSuffix);
  const std::string prev_checksum = prev + std::string(kChecksumSuffix);
  STW_TRY(changes.Remove(prev_checksum));
  STW_ASSIGN_OR_RETURN(const std::string link, StageLink(dir_, dir_fd_.get(), key));
  if (link.empty()) return Fail(OSErrorf("link", key, ENOENT));
  if (auto kept = changes.Install(link, prev); !kept) {
    unlinkat(dir_fd_.get(), link.c_str(), 0);
    return kept;
  }
  if (prev_sidecar != nullptr) {
    STW_TRY(changes.Install(prev_sidecar->Name(), prev_checksum));
    prev_sidecar->Release();
  }
  return Ok();
}

Status Local::Copy(const Context& /*ctx*/, std::string_view from_view, std::string_view to_view,
                   int64_t size, std::string_view sha256) {
  STW_TRY(ValidKey(from_view));
  STW_TRY(ValidKey(to_view));
  const std::string from(from_view);
  const std::string to(to_view);
  const auto failed = [&](const Error& err) {
    return Fail(Errorf("local sink: copy {} to {}: {}", from, to, err));
  };
  struct stat st {};
  if (fstatat(dir_fd_.get(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return failed(Error(ErrNotFound));
    return failed(OSErrorf("lstat", from, errno));
  }
  if (ReadChecksumAt(dir_fd_.get(), from + std::string(kChecksumSuffix)) != text::ToLower(sha256) ||
      st.st_size != size) {
    return failed(Errorf("it no longer holds the content stored"));
  }
  auto sidecar = StageChecksum(sha256, to);
  if (!sidecar) return failed(sidecar.error());
  auto link = StageLink(dir_, dir_fd_.get(), from);
  if (!link) return failed(link.error());
  if (link->empty()) return failed(Error(ErrNotFound));
  DirChanges changes(dir_, dir_fd_.get());
  const std::string to_sidecar = to + std::string(kChecksumSuffix);
  Status done = changes.Remove(to_sidecar);
  if (done) done = changes.Install(*link, to);
  if (!done) {
    unlinkat(dir_fd_.get(), link->c_str(), 0);
    return failed(done.error());
  }
  if (auto installed = changes.Install((*sidecar)->Name(), to_sidecar); !installed)
    return failed(installed.error());
  (*sidecar)->Release();
  changes.Commit();
  SyncDirectory(dir_);
  return Ok();
}

Result<std::unique_ptr<StagedFile>> Local::StageChecksum(std::string_view digest,
                                                         const std::string& name) const {
  STW_ASSIGN_OR_RETURN(auto staged, StagedFile::Create(dir_));
  STW_TRY(staged->writer()(ChecksumLine(text::ToLower(digest), name)));
  STW_TRY(staged->Finish());
  return staged;
}

Result<Object> Local::Stat(const Context& /*ctx*/, std::string_view key) {
  STW_TRY(ValidKey(key));
  std::string name(key);
  struct stat st {};
  if (fstatat(dir_fd_.get(), name.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return Fail(Error(ErrNotFound));
    return Fail(Errorf("local sink: stat {}: {}", key, ErrnoError(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("local sink: {} is not a regular file", key));
  std::string sha256 = ReadChecksumAt(dir_fd_.get(), name + std::string(kChecksumSuffix));
  return Object{std::move(name), static_cast<int64_t>(st.st_size), std::move(sha256)};
}

Result<std::unique_ptr<ReadStream>> Local::Open(const Context& /*ctx*/, std::string_view key) {
  STW_TRY(ValidKey(key));
  auto stream = FileReadStream::Open(Path(key));
  if (!stream) {
    if (Is(stream.error(), ErrNotExist)) return Fail(Error(ErrNotFound));
    return Fail(
        Errorf("local sink: open {}: {}", key, ErrnoError(As<OSError>(stream.error())->code)));
  }
  return std::unique_ptr<ReadStream>(std::move(*stream));
}

Result<std::string> Local::File(std::string_view key) {
  STW_TRY(ValidKey(key));
  return Path(key);
}

Result<std::vector<std::string>> Local::List(const Context& /*ctx*/, std::string_view suffix) {
  auto keys = ListFiles(dir_, suffix);
  if (!keys) return Fail(Errorf("local sink: {}", keys.error()));
  // A sidecar is no key of its own.
  std::erase_if(*keys, [](const std::string& name) { return name.ends_with(kChecksumSuffix); });
  return keys;
}

Result<std::vector<std::string>> Local::ListUnder(const Context& /*ctx*/, std::string_view prefix) {
  // Sidecars and previous generations go with their key.
  auto keys = ListFilesUnder(dir_, prefix, [](std::string_view name) {
    return name.ends_with(kChecksumSuffix) || name.ends_with(kPrevSuffix);
  });
  if (!keys) return Fail(Errorf("local sink: {}", keys.error()));
  return keys;
}

Status Local::Delete(const Context& /*ctx*/, std::string_view key_view) {
  STW_TRY(ValidKey(key_view));
  const std::string key(key_view);
  const std::string prev = key + std::string(kPrevSuffix);
  for (const std::string& name :
       {key, key + std::string(kChecksumSuffix), prev, prev + std::string(kChecksumSuffix)}) {
    if (unlink(Path(name).c_str()) != 0 && errno != ENOENT) {
      return Fail(Errorf("local sink: delete {}: {}", name, ErrnoError(errno)));
    }
  }
  return Ok();
}

}  // namespace stw::sink
