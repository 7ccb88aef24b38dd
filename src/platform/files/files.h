// File-system helpers every module may need: cleaned absolute paths and
// exclusive locks on lock files.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/files/fd.h"

namespace stw::files {

// path made absolute against the current directory and cleaned lexically:
// no "." or ".." elements, no repeated or trailing "/".
Result<std::string> Abs(std::string_view path);

// Replaces path with data so that a reader sees the old file or the new
// one, never a mix: the data goes to a temporary file "." + name + "." +
// random + ".tmp" beside it with the given mode (owner-only unless asked
// otherwise; the umask applies), is flushed and renamed over path; the
// temporary file is removed on every way out.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// An exclusive fcntl lock on the first byte of a lock file, released when
// the object is destroyed (or the process ends, however it ends). The file
// is created with mode 0600 and never removed, so every holder locks the
// same file. The two kinds of lock exclude each other.
class FileLock {
 public:
  // Waits until the lock is free or ctx ends (its error), trying again at
  // short pauses on clock (null: the machine's). The lock belongs to this
  // object's open file, not to the process, so two holders in one process
  // exclude each other as two processes do.
  static Result<FileLock> Acquire(const Context& ctx, const std::string& path,
                                  const std::shared_ptr<const Clock>& clock = nullptr);

  struct Attempt;
  // Takes the lock when it is free; otherwise reports who holds it. The lock
  // belongs to the process (which is what lets the system name the holder).
  static Result<Attempt> TryAcquire(const std::string& path);

  // Move-only; closing the descriptor releases the lock.
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

struct FileLock::Attempt {
  std::optional<FileLock> lock;  // empty when another process holds it
  int holder_pid = 0;            // that process, when the system tells (else 0)
};

}  // namespace stw::files
