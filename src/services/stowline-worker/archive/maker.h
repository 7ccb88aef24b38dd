// Making archives of source repositories with git, probing remotes, and
// proving that stored archives restore.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/files/dir_guard.h"
#include "platform/gitexec/gitexec.h"
#include "platform/httpclient/httpclient.h"
#include "services/stowline-worker/archive/format.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/archive/lfs.h"

namespace stw::archive {

inline constexpr Sentinel ErrEmpty{"repository is empty"};

// Ref names ("HEAD", "refs/heads/main") and the objects they name.
using Refs = std::map<std::string, std::string, std::less<>>;

struct Source {
  std::string Repository;  // owner/name as listed, for messages
  std::string Name;        // the repository's own name: a tarball's top directory
  std::string URL;
  std::vector<gitexec::ConfigParameter> Config;
  std::vector<std::string> Secrets;
};

// A made archive. Its working directory, which holds the bare clone and the
// archive file, is deleted by Remove() or, at the latest, when the Archive
// is destroyed.
class Archive {
 public:
  Archive() = default;
  explicit Archive(std::string work_dir) : work_dir_(std::move(work_dir)) {}

  void Remove();
  const std::string& WorkDir() const { return work_dir_.Dir(); }

  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
  std::string HeadCommit;
  std::chrono::nanoseconds CloneDuration{0};
  std::chrono::nanoseconds PackDuration{0};
  int64_t ClonedBytes = 0;    // with a kept mirror: what its update fetched
  bool FromMirror = false;    // made from a kept mirror
  std::string MirrorRenewed;  // why the kept mirror was cloned afresh; empty when it was not
  // A bundle from a kept mirror: the refs it leaves ("HEAD" when HEAD names
  // a commit), and whether it holds only what is new since its base.
  archive::Refs Refs;
  bool Increment = false;
  // An increment whose refs changed without any new object: there is no
  // file to store (Path and SHA256 are empty).
  bool NothingNew = false;
  // The LFS objects its history references, fetched (Maker::LFS).
  std::optional<LFSObjects> LFS;
  // A bundle made with the pull-request heads: their PullRefsFingerprint.
  // Empty when the maker leaves them out.
  std::string PullRefs;

 private:
  files::DirGuard work_dir_;
};

struct ProbeResult {
  std::string Head;         // HEAD's object name; empty when the remote lists none
  std::string Fingerprint;  // SHA-256 of the sorted branch and tag lines
};

struct Maker {
  gitexec::Runner Git;
  gitexec::RetryPolicy Retry;
  std::string TempDir;
  // Where the mirrors are kept; empty: every archive is made from a fresh
  // clone.
  std::string MirrorDir;
  // Whether bundles also carry the pull-request heads (refs/pull/*/head).
  bool PullRefs = false;
  // Whether the Git LFS objects of every archived repository are fetched
  // into its clone or mirror (Archive::LFS), through LFSHTTP's batch
  // requests where git lfs could not fetch one.
  bool LFS = false;
  std::shared_ptr<http::Client> LFSHTTP{};
  // What the clone and pack durations are counted on; null: the machine's.
  std::shared_ptr<const stw::Clock> Clock;

  // With a base (the refs the archive before leaves) and a kept mirror, a
  // bundle is made of only the objects the base does not reach.
  Result<Archive> Make(const Context& ctx, const Source& source, std::string_view format,
                       std::string_view key, const Refs* base = nullptr) const;
  Result<ProbeResult> Probe(const Context& ctx, const Source& source) const;
  // The PullRefsFingerprint of the remote's pull-request heads, listed by
  // themselves.
  Result<std::string> ProbePullRefs(const Context& ctx, const Source& source) const;
  // Deletes the kept mirror of the repository archived under key; none, or
  // no mirrors kept, is no error.
  Status ForgetMirror(std::string_view key) const;
  // How many mirrors are kept and their total size in bytes.
  std::pair<int, int64_t> MirrorSize() const;
  // No error when the archive file at path restores.
  Status Check(const Context& ctx, const std::string& path, std::string_view format) const;
  // No error when the full bundle at path, with the increments after it
  // and the changes of refs they record (see ApplyIncrements), restores.
  Status CheckChain(const Context& ctx, const std::string& path,
                    const std::vector<std::string>& increments, const Refs& changes) const;
  // A new private directory prefix + a random part under the temporary
  // root, which is created private when missing. prefix starts with "stw-",
  // so RemoveStale finds what an interrupted process left.
  Result<std::string> NewWorkDir(std::string_view prefix) const;
  // Deletes "stw-" working directories at least max_age old; returns how
  // many it removed, and the first failure, which stops the walk.
  std::pair<int, Error> RemoveStale(std::chrono::nanoseconds max_age) const;

 private:
  gitexec::Runner SourceRunner(const Source& source) const;
  bool KeepsPullRefs(std::string_view format) const {
    return PullRefs && format == settings::kBundle;
  }
  // The start of a bundle's command line: what it names.
  std::vector<std::string> BundleRefs(const std::string& path, const std::string& head) const;
  struct Packed;
  // Makes the archive file at path from the repository runner works in.
  Status Pack(const Context& ctx, const gitexec::Runner& runner, const std::string& repo,
              const Source& source, std::string_view format, const std::string& path,
              const Refs* base, Packed& packed) const;
  // Makes the bundle at path of what base does not reach; false when
  // base names too many objects to make one.
  Result<bool> PackIncrement(const Context& ctx, const gitexec::Runner& runner,
                             const std::string& repo, const std::string& path, const Refs& base,
                             Packed& packed) const;
  Status CheckBundle(const Context& ctx, const std::string& path,
                     const std::vector<std::string>& increments, const Refs* changes) const;
};

}  // namespace stw::archive
