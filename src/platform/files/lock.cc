#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors/os_error.h"
#include "platform/files/files.h"

namespace stw::files {
namespace {

struct flock FirstByte(short type) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  return lk;
}

Result<int> OpenLockFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(OSErrorf("open", path, errno));
  return fd;
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path) {
  STW_ASSIGN_OR_RETURN(const int fd, OpenLockFile(path));
  FileLock lock(fd);
  struct flock lk = FirstByte(F_WRLCK);
  while (fcntl(fd, F_SETLKW, &lk) != 0) {
    if (errno != EINTR) return Fail(OSErrorf("lock", path, errno));
  }
  return lock;
}

Result<FileLock::Attempt> FileLock::TryAcquire(const std::string& path) {
  STW_ASSIGN_OR_RETURN(const int fd, OpenLockFile(path));
  FileLock lock(fd);
  struct flock lk = FirstByte(F_WRLCK);
  if (fcntl(fd, F_SETLK, &lk) == 0) return Attempt{std::move(lock), 0};
  if (errno != EAGAIN && errno != EACCES) return Fail(OSErrorf("lock", path, errno));
  struct flock holder = FirstByte(F_WRLCK);
  const bool known = fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
  return Attempt{std::nullopt, known ? holder.l_pid : 0};
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) close(fd_);
}

}  // namespace stw::files
