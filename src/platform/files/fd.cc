/*
 * Wraps the descriptor calls so that failures come back as errors naming the call and the file.
 * Open hands out an owning UniqueFd, while the read and write helpers borrow a plain descriptor
 * and leave closing to its owner. ReadAll is built on ReadSome, which handles interrupted reads
 * for it.
 */
#include "platform/files/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors/os_error.h"

namespace stw::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Status UniqueFd::Close(std::string_view name) {
  if (fd_ < 0) return Ok();
  // fd_ is cleared before close runs, so the destructor cannot close the same number again after
  // it has been reused for another file.
  const int rc = close(std::exchange(fd_, -1));
  if (rc != 0) return Fail(OSErrorf("close", name, errno));
  return Ok();
}

void UniqueFd::Reset() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

Result<UniqueFd> Open(const std::string& path, int flags, int mode, int dir_fd) {
  // O_CLOEXEC is added whatever the caller passes, so a program started later does not inherit the
  // descriptor.
  const int fd = dir_fd >= 0 ? openat(dir_fd, path.c_str(), flags | O_CLOEXEC, mode)
                             : open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(OSErrorf("open", path, errno));
  return UniqueFd(fd);
}

Result<size_t> ReadSome(int fd, char* buf, size_t n, std::string_view name) {
  for (;;) {
    const ssize_t got = read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(OSErrorf("read", name, errno));
  }
}

Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string content;
  char buf[1 << 16];
  for (;;) {
    STW_ASSIGN_OR_RETURN(const size_t n, ReadSome(fd, buf, sizeof buf, name));
    if (n == 0) return content;
    content.append(buf, n);
  }
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OSErrorf("write", name, errno));
    // write may take only part of the data, so the next round starts at the first byte not yet
    // written.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace stw::files
