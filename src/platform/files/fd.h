// File descriptors that close themselves, and the read and write loops
// every owner of one would otherwise write again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"

namespace stw::files {

// Owns one descriptor and closes it when destroyed; move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports what close says (the last write error can
  // surface there); name is the file's name for the message.
  Status Close(std::string_view name);
  // Closes now, ignoring what close says.
  void Reset();

 private:
  int fd_ = -1;
};

// open(2) or, with dir_fd, openat(2); the error names path.
Result<UniqueFd> Open(const std::string& path, int flags, int mode = 0, int dir_fd = -1);

// Up to n bytes (0 at the end), retried when a signal interrupts.
Result<size_t> ReadSome(int fd, char* buf, size_t n, std::string_view name);
// Everything up to the end.
Result<std::string> ReadAll(int fd, std::string_view name);
// All of data, however many writes it takes.
Status WriteAll(int fd, std::string_view data, std::string_view name);

}  // namespace stw::files
