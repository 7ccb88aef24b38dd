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
    files::UniqueFd fd(
        open(Join(dir, name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return std::unique_ptr<StagedFile>(new StagedFile(std::move(fd), dir, std::move(name)));
    if (errno != EEXIST) return Fail(OSErrorf("open", name, errno));
  }
  return Fail(Errorf("open {}: no free temporary name", kTempPrefix));
}

Result<std::unique_ptr<StagedFile>> StagedFile::Adopt(const std::string& dir,
                                                      const std::string& path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = std::string(kTempPrefix) + crypto::RandomHex(8);
    const std::string staged = Join(dir, name);
    // A link never replaces a file of the same name, as rename would.
    if (link(path.c_str(), staged.c_str()) != 0) {
      if (errno == EXDEV) return std::unique_ptr<StagedFile>();
      if (errno == EEXIST) continue;
      return Fail(OSErrorf("link", name, errno));
    }
    auto adopted = std::unique_ptr<StagedFile>(new StagedFile(
        files::UniqueFd(open(staged.c_str(), O_RDONLY | O_CLOEXEC)), dir, std::move(name)));
    if (!adopted->fd_) return Fail(OSErrorf("open", adopted->name_, errno));
    unlink(path.c_str());
    return adopted;
  }
  return Fail(Errorf("open {}: no free temporary name", kTempPrefix));
}

StagedFile::StagedFile(files::UniqueFd fd, std::string dir, std::string name)
    : fd_(std::move(fd)), dir_(std::move(dir)), name_(std::move(name)) {
  writer_ = [this](std::string_view data) { return Write(data); };
}

StagedFile::~StagedFile() {
  fd_.Reset();
  if (!released_) unlink(Join(dir_, name_).c_str());
}

Status StagedFile::Write(std::string_view data) { return files::WriteAll(fd_.get(), data, name_); }

Status StagedFile::Finish() {
  if (fsync(fd_.get()) != 0) return Fail(OSErrorf("sync", name_, errno));
  return fd_.Close(name_);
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
  if (const files::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd) {
    fsync(fd.get());
  }
}

}  // namespace stw::sink
