// Repairs that a sink opened for writing makes before its first put: what
// killed processes left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"
#include "services/stowline-worker/sink/atomic_write.h"
#include "services/stowline-worker/sink/local.h"
#include "services/stowline-worker/sink/local_layout.h"

namespace stw::sink {
namespace {

// The names in the directory, or the error of listing it.
Result<std::vector<std::string>> Names(int dir_fd, const std::string& dir) {
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("local sink: list {}: {}", dir, ErrnoError(errno)));
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return Fail(Errorf("local sink: list {}: {}", dir, ErrnoError(errno)));
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
  closedir(listing);
  return names;
}

}  // namespace

Result<int> Local::RemoveStaleTemporaryFiles(std::chrono::nanoseconds max_age) {
  STW_ASSIGN_OR_RETURN(const auto names, Names(dir_fd_.get(), dir_));
  const auto cutoff = std::chrono::system_clock::now() - max_age;
  int removed = 0;
  for (const std::string& name : names) {
    if (!name.starts_with(kTempPrefix)) continue;
    struct stat st {};
    if (fstatat(dir_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (modified > cutoff) continue;
    if (unlinkat(dir_fd_.get(), name.c_str(), 0) != 0) {
      return Fail(Errorf("local sink: remove {}: {}", name, ErrnoError(errno)));
    }
    ++removed;
  }
  return removed;
}

Result<int> Local::RestorePreviousChecksums(const Context& ctx) {
  STW_ASSIGN_OR_RETURN(const auto names, Names(dir_fd_.get(), dir_));
  int restored = 0;
  for (const std::string& prev : names) {
    if (!prev.ends_with(kPrevSuffix) || prev.starts_with(kTempPrefix)) continue;
    const std::string prev_sidecar = prev + std::string(kChecksumSuffix);
    if (faccessat(dir_fd_.get(), prev_sidecar.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) continue;
    const std::string key = prev.substr(0, prev.size() - kPrevSuffix.size());
    struct stat current {
    }, previous{};
    if (fstatat(dir_fd_.get(), key.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstatat(dir_fd_.get(), prev.c_str(), &previous, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(current.st_mode) || !S_ISREG(previous.st_mode)) {
      continue;
    }
    // Only a previous generation that may hold the current content is read:
    // one older than its sidecars stays unchecked rather than read every run.
    const bool same_file = current.st_ino == previous.st_ino && current.st_dev == previous.st_dev;
    if (!same_file && current.st_size != previous.st_size) continue;
    const std::string recorded = ReadChecksumAt(dir_fd_.get(), key + std::string(kChecksumSuffix));
    if (recorded.empty()) continue;
    auto actual = crypto::DigestFile(ctx, Path(prev));
    if (!actual || actual->sha256 != recorded) continue;
    const std::string line = ChecksumLine(recorded, prev);
    if (auto written = WriteAtomic(dir_, prev_sidecar, [&](const Writer& w) { return w(line); });
        !written) {
      return Fail(Errorf("local sink: put {}: {}", prev_sidecar, written.error()));
    }
    ++restored;
  }
  return restored;
}

}  // namespace stw::sink
