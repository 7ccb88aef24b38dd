#include "services/stowline-worker/sink/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/sink/atomic_write.h"

namespace stw::sink {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChecksumSuffix = ".sha256";
constexpr std::string_view kPrevSuffix = ".prev";

std::string ChecksumLine(std::string_view digest, std::string_view name) {
  return std::string(digest) + "  " + std::string(name) + "\n";
}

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
  // Called once per stored archive in every run: plain system calls.
  const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[1024];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return "";
  std::string_view line(buf, static_cast<size_t>(n));
  line = line.substr(0, line.find('\n'));
  const std::string_view trimmed = text::TrimSpace(line);
  const std::string_view field = trimmed.substr(0, trimmed.find_first_of(" \t\r\v\f"));
  return IsHexDigest(field) ? text::ToLower(field) : "";
}

Result<std::unique_ptr<Local>> Local::NewLocal(std::string_view dir) {
  if (dir.empty()) return Fail(Errorf("local sink: BACKUP_LOCAL_DIR is empty"));
  std::error_code ec;
  const std::string absolute = fs::absolute(dir, ec).lexically_normal().string();
  if (ec) return Fail(Errorf("local sink: {}", OSErrorf("getwd", "", ec.value())));
  struct stat st {};
  if (stat(absolute.c_str(), &st) != 0) {
    return Fail(Errorf("local sink: backup directory: {}", OSErrorf("stat", absolute, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("local sink: {} is not a directory", absolute));
  const int dir_fd = open(absolute.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0)
    return Fail(Errorf("local sink: backup directory: {}", OSErrorf("open", absolute, errno)));
  return std::unique_ptr<Local>(new Local(absolute, dir_fd));
}

Local::~Local() { close(dir_fd_); }

std::string Local::Path(std::string_view name) const {
  std::string path = dir_;
  if (!path.ends_with('/')) path += '/';
  return path + std::string(name);
}

Status Local::Put(const Context& ctx, std::string_view key_view, ReadStream& reader, int64_t size,
                  std::string_view sha256) {
  STW_TRY(ValidKey(key_view));
  const std::string key(key_view);
  auto stored = WriteAtomic(
      dir_, key, [&](const Writer& w) { return CopyVerified(ctx, w, reader, size, sha256); },
      [&] { return KeepPrevious(ctx, key, sha256); });
  if (!stored) return Fail(Errorf("local sink: put {}: {}", key, stored.error()));
  const std::string line = ChecksumLine(sha256, key);
  auto sidecar = WriteAtomic(
      dir_, key + std::string(kChecksumSuffix), [&](const Writer& w) { return w(line); }, nullptr);
  if (!sidecar) {
    return Fail(Errorf("local sink: put {}{}: {}", key, kChecksumSuffix, sidecar.error()));
  }
  return Ok();
}

Status Local::KeepPrevious(const Context& ctx, const std::string& key, std::string_view sha256) {
  const std::string current = Path(key);
  struct stat st {};
  if (lstat(current.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(OSErrorf("lstat", key, errno));
  }
  const std::string recorded = ReadChecksum(current + std::string(kChecksumSuffix));
  if (!recorded.empty() && recorded == text::ToLower(sha256)) return Ok();
  if (!recorded.empty()) {
    auto actual = crypto::DigestFile(ctx, current);
    if (!actual) return Fail(Errorf("read {}: {}", key, actual.error()));
    // A damaged current file is replaced, never kept as a generation.
    if (actual->sha256 != recorded) return Ok();
  }
  const std::string prev = key + std::string(kPrevSuffix);
  if (rename(current.c_str(), Path(prev).c_str()) != 0) {
    return Fail(OSErrorf("rename", key + " " + prev, errno));
  }
  const std::string prev_sidecar = prev + std::string(kChecksumSuffix);
  if (!recorded.empty()) {
    const std::string line = ChecksumLine(recorded, prev);
    return WriteAtomic(
        dir_, prev_sidecar, [&](const Writer& w) { return w(line); }, nullptr);
  }
  if (unlink(Path(prev_sidecar).c_str()) != 0 && errno != ENOENT) {
    return Fail(OSErrorf("remove", prev_sidecar, errno));
  }
  return Ok();
}

Result<Object> Local::Stat(const Context& /*ctx*/, std::string_view key) {
  STW_TRY(ValidKey(key));
  const std::string name(key);
  struct stat st {};
  if (fstatat(dir_fd_, name.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return Fail(Error(ErrNotFound));
    return Fail(Errorf("local sink: stat {}: {}", key, ErrnoError(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("local sink: {} is not a regular file", key));
  return Object{name, static_cast<int64_t>(st.st_size),
                ReadChecksumAt(dir_fd_, name + std::string(kChecksumSuffix))};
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
