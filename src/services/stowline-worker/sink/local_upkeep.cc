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

// Both lists come from a single pass over the directory, so the two repairs work from the same
// snapshot.
struct Leftovers {
  std::vector<std::string> temporaries, generations;
};

// The temporary files and previous generations in the directory, or the
// error of listing it; other names are not kept.
Result<Leftovers> FindLeftovers(int dir_fd, const std::string& dir) {
  // Opens the directory anew because closedir will close this descriptor, while dir_fd_ must stay
  // open. A duplicate would also share its read position with dir_fd_, so a second listing could
  // start at the end.
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("local sink: list {}: {}", dir, ErrnoError(errno)));
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return Fail(Errorf("local sink: list {}: {}", dir, ErrnoError(errno)));
  }
  Leftovers found;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    // The prefix is tested first, so a temporary file whose name also ends in ".prev" counts as
    // temporary. A name such as "k.prev.sha256" fits neither list.
    if (name.starts_with(kTempPrefix)) {
      found.temporaries.emplace_back(name);
    } else if (name.ends_with(kPrevSuffix)) {
      found.generations.emplace_back(name);
    }
  }
  closedir(listing);
  return found;
}

}  // namespace

// A failed listing is reported in both results. Otherwise the repairs are independent: removal
// runs first, and its failure does not keep the checksums from being restored.
Local::Upkept Local::Upkeep(const Context& ctx, std::chrono::nanoseconds max_age) {
  auto leftovers = FindLeftovers(dir_fd_.get(), dir_);
  if (!leftovers) return {Fail(leftovers.error()), Fail(leftovers.error())};
  return {RemoveStaleTemporaryFiles(leftovers->temporaries, max_age),
          RestorePreviousChecksums(ctx, leftovers->generations)};
}

Result<int> Local::RemoveStaleTemporaryFiles(const std::vector<std::string>& temporaries,
                                             std::chrono::nanoseconds max_age) {
  // File times are wall-clock times, so the cutoff has to come from the system clock. With a
  // max_age of 24 hours, a file modified 25 hours ago goes and one modified an hour ago stays.
  const auto cutoff = std::chrono::system_clock::now() - max_age;
  int removed = 0;
  for (const std::string& name : temporaries) {
    struct stat st {};
    // Links are not followed, and anything but a regular file is left alone. A name that has
    // vanished since the listing is skipped as well.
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

Result<int> Local::RestorePreviousChecksums(const Context& ctx,
                                            const std::vector<std::string>& generations) {
  int restored = 0;
  for (const std::string& prev : generations) {
    const std::string prev_sidecar = prev + std::string(kChecksumSuffix);
    // An existing sidecar is left as it is, whatever it holds; only missing ones are written.
    if (faccessat(dir_fd_.get(), prev_sidecar.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) continue;
    // "a.bundle.prev" gives "a.bundle". A file named just ".prev" gives an empty key, for which
    // the lookup below fails, so it is skipped.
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
    // Different sizes rule out equal content without reading anything. Equal sizes prove nothing
    // yet, as with "aaaa" and "bbbb", so the file is hashed below.
    if (!same_file && current.st_size != previous.st_size) continue;
    const std::string recorded = ReadChecksumAt(dir_fd_.get(), key + std::string(kChecksumSuffix));
    if (recorded.empty()) continue;
    // Even a hard link to the current file is hashed, since the shared content may be damaged. A
    // file that cannot be read just goes without a sidecar and does not fail the run.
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
