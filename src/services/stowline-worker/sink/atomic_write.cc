#include "services/stowline-worker/sink/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"

namespace stw::sink {
namespace {

std::string Join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.ends_with('/')) path += '/';
  return path + std::string(name);
}

}  // namespace

Result<std::unique_ptr<StagedFile>> StagedFile::Create(const std::string& dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = std::string(kTempPrefix) + crypto::RandomHex(8);
    const int fd = open(Join(dir, name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<StagedFile>(new StagedFile(fd, dir, std::move(name)));
    if (errno != EEXIST) return Fail(OSErrorf("open", name, errno));
  }
  return Fail(Errorf("open {}: no free temporary name", kTempPrefix));
}

StagedFile::StagedFile(int fd, std::string dir, std::string name)
    : fd_(fd), dir_(std::move(dir)), name_(std::move(name)) {
  writer_ = [this](std::string_view data) { return Write(data); };
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) close(fd_);
  if (!released_) unlink(Join(dir_, name_).c_str());
}

Status StagedFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OSErrorf("write", name_, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status StagedFile::Finish() {
  if (fsync(fd_) != 0) return Fail(OSErrorf("sync", name_, errno));
  const int rc = close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail(OSErrorf("close", name_, errno));
  return Ok();
}

Status WriteAtomic(const std::string& dir, std::string_view name,
                   const std::function<Status(const Writer&)>& write) {
  STW_ASSIGN_OR_RETURN(auto staged, StagedFile::Create(dir));
  STW_TRY(write(staged->writer()));
  STW_TRY(staged->Finish());
  if (rename(Join(dir, staged->Name()).c_str(), Join(dir, name).c_str()) != 0) {
    return Fail(OSErrorf("rename", staged->Name() + " " + std::string(name), errno));
  }
  staged->Release();
  SyncDirectory(dir);
  return Ok();
}

void SyncDirectory(const std::string& dir) {
  if (const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace stw::sink
