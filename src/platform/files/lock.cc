#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/context/clock.h"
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

// A lock file is never opened through a symbolic link: one planted by
// another user would have the lock's holder create or open a file of its
// choosing.
Result<UniqueFd> OpenLockFile(const std::string& path) {
  return Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
}

}  // namespace

Result<FileLock> FileLock::Acquire(const Context& ctx, const std::string& path,
                                   const std::shared_ptr<const Clock>& clock) {
  STW_ASSIGN_OR_RETURN(UniqueFd fd, OpenLockFile(path));
  const std::shared_ptr<const Clock> pauses = OrSystemClock(clock);
  // An open file description lock cannot be waited for together with the
  // context, so the wait is a short poll that the context cuts off.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  for (;;) {
    struct flock lk = FirstByte(F_WRLCK);
    if (fcntl(fd.get(), F_OFD_SETLK, &lk) == 0) return FileLock(std::move(fd));
    if (errno != EAGAIN && errno != EACCES && errno != EINTR)
      return Fail(OSErrorf("lock", path, errno));
    if (!pauses->SleepFor(ctx, kPoll)) return Fail(ctx.Err());
  }
}

Result<FileLock::Attempt> FileLock::TryAcquire(const std::string& path) {
  STW_ASSIGN_OR_RETURN(UniqueFd fd, OpenLockFile(path));
  struct flock lk = FirstByte(F_WRLCK);
  if (fcntl(fd.get(), F_SETLK, &lk) == 0) return Attempt{FileLock(std::move(fd)), 0};
  if (errno != EAGAIN && errno != EACCES) return Fail(OSErrorf("lock", path, errno));
  struct flock holder = FirstByte(F_WRLCK);
  const bool known = fcntl(fd.get(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
  return Attempt{std::nullopt, known ? holder.l_pid : 0};
}

}  // namespace stw::files
