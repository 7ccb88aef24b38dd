// Bare mirrors of source repositories kept between runs, so that a
// repository that changed costs what changed: a fetch into its mirror
// instead of a fresh clone. The maker uses them; others need only their
// names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/files/files.h"
#include "platform/gitexec/gitexec.h"

namespace stw::archive {

// A mirror brought up to date: whole, with the source's branches, tags and
// HEAD as they are now.
struct KeptMirror {
  std::string Path;
  int64_t FetchedBytes = 0;  // what this update added to the cache
  std::string Renewed;       // why it was cloned afresh; empty when fetched or new
};

class Mirrors {
 public:
  // dir: the cache directory, created private when missing.
  explicit Mirrors(std::string dir) : dir_(std::move(dir)) {}

  // The mirror called name, fetched from url, or cloned when it is missing
  // or cannot be trusted. A fetch that fails for a network or
  // authentication reason keeps the mirror and returns the error. With
  // pulls, the pull-request heads are fetched too.
  Result<KeptMirror> Update(const Context& ctx, const gitexec::Runner& git,
                            const gitexec::RetryPolicy& retry, std::string_view name,
                            const std::string& url, bool pulls) const;
  // Holds the mirror called name against every other user, in this process
  // or another, until the lock is dropped; waits for it until ctx ends.
  Result<files::FileLock> Lock(const Context& ctx, std::string_view name) const;
  // Renames the mirror called former to name, when there is one and name
  // has none yet: a mirror an earlier worker named otherwise is kept, not
  // cloned again. The caller holds name.
  Status Adopt(const Context& ctx, std::string_view name, std::string_view former) const;
  // Deletes the mirror called name; none is no error. The caller holds it.
  Status Remove(std::string_view name) const;
  // The mirrors kept and their total size in bytes.
  std::pair<int, int64_t> Size() const;

  const std::string& Dir() const { return dir_; }
  std::string PathOf(std::string_view name) const;

 private:
  Result<KeptMirror> Clone(const Context& ctx, const gitexec::Runner& git,
                           const gitexec::RetryPolicy& retry, std::string_view name,
                           const std::string& url, bool pulls) const;
  // Why the mirror at path may not be fetched into; empty when it may.
  std::string Distrust(const Context& ctx, const gitexec::Runner& git, const std::string& path,
                       const std::string& url) const;

  std::string dir_;
};

// git run on the repository at path and nowhere else: a damaged mirror
// fails instead of git finding a repository in a directory above it.
gitexec::Runner InRepository(const gitexec::Runner& git, const std::string& path);

// A mirror's name for an archive key: the key without its extension and
// without the encrypted suffix, so that a repository keeps one mirror
// whatever its format and whether its archives are encrypted.
std::string MirrorName(std::string_view key);
// The name an earlier worker gave the mirror of an encrypted archive's key:
// the key in full.
std::string FormerMirrorName(std::string_view key);

}  // namespace stw::archive
