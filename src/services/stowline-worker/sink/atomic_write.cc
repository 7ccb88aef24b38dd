#include "services/stowline-worker/sink/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"

namespace stw::sink {
namespace {

namespace fs = std::filesystem;

class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // The name in its directory, for messages.
  std::string name() const { return fs::path(path_).filename().string(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    Close();
    if (!renamed_) unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Status Close() {
    if (fd_ < 0) return Ok();
    const int rc = close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(OSErrorf("close", name(), errno));
    return Ok();
  }
  void MarkRenamed() { renamed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool renamed_ = false;
};

Result<std::unique_ptr<TempFile>> CreateTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = ".~stw-" + crypto::RandomHex(8);
    const std::string path = (fs::path(dir) / name).string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<TempFile>(fd, path);
    if (errno != EEXIST) return Fail(OSErrorf("open", name, errno));
  }
  return Fail(Errorf("open .~stw-: no free temporary name"));
}

}  // namespace

Status WriteAtomic(const std::string& dir, std::string_view name,
                   const std::function<Status(const Writer&)>& write,
                   const std::function<Status()>& before_rename) {
  STW_ASSIGN_OR_RETURN(auto temp, CreateTemp(dir));
  const Writer to_file = [&temp](std::string_view data) -> Status {
    while (!data.empty()) {
      const ssize_t n = ::write(temp->fd(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(OSErrorf("write", temp->name(), errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
  STW_TRY(write(to_file));
  if (fsync(temp->fd()) != 0) return Fail(OSErrorf("sync", temp->name(), errno));
  STW_TRY(temp->Close());
  if (before_rename) STW_TRY(before_rename());
  const std::string target = (fs::path(dir) / std::string(name)).string();
  if (rename(temp->path().c_str(), target.c_str()) != 0) {
    return Fail(OSErrorf("rename", temp->name() + " " + std::string(name), errno));
  }
  temp->MarkRenamed();
  // Make the rename itself survive a crash.
  if (const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Ok();
}

}  // namespace stw::sink
